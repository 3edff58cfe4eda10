// The desktop window's own program. `norvante` starts it when no repair is asked for on the
// command line, so that a repair from the command line never loads Qt and its libraries; the files
// given to `norvante FILE...` come as its arguments.
#include <QStringList>
#include <csignal>

#include "gui/main_window.h"

int main(int argc, char** argv) {
  // As on the command line: a file-size limit ends a write with an error message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  QStringList paths;
  for (int i = 1; i < argc; ++i)
    paths << QString::fromLocal8Bit(argv[i]);
  norvante::launch_gui(paths);
  return 0;
}
