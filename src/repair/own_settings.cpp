#include "repair/own_settings.h"

namespace norvante {

OwnSettings learn_own_settings(const std::string& damaged_path, const DamagedMedia& media,
                               const CancelToken* cancel) {
  (void)damaged_path;
  (void)media;
  (void)cancel;
  return {};
}

}  // namespace norvante
