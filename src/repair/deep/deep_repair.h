// Deep repair: codec-aware reconstruction of a recording cut off mid-write. The damaged media data
// is walked for the video and sound frames that the reference's codings describe, and the output
// is the reference's movie box with sample tables rebuilt from what was found.
#pragma once

#include "repair/method.h"

namespace norvante {

class DeepRepair final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kDeepRepair; }
  bool needs_reference() const override { return true; }
  // Works from settings learned from the damaged file too, when no reference is given.
  bool needs_recording_of_device() const override { return false; }
  // Declines (and says so in the log) when it finds no video it can rebuild.
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
