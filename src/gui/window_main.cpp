// The desktop window's own program. `norvante` starts it when no repair is asked for on the
// command line, so that a repair from the command line never loads Qt and its libraries.
#include <csignal>

#include "gui/main_window.h"

int main() {
  // As on the command line: a file-size limit ends a write with an error message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  norvante::launch_gui();
  return 0;
}
