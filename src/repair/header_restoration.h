// Header restoration: a damaged file whose movie box is still there with its tracks is copied
// unchanged; one whose movie box type was overwritten gets the four bytes "moov" back in front of
// its first movie header and is copied with nothing else changed.
#pragma once

#include "repair/method.h"

namespace norvante {

class HeaderRestoration final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kHeaderRestoration; }
  bool needs_reference() const override { return false; }
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
