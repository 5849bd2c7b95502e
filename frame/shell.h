// What the panel helpers need of the shell: the panels it keeps for its
// cleanup.
#pragma once

#include "frame/plugin.h"

namespace frame {

struct RetiredPanels {
  static constexpr int kCapacity = 32;
  struct Panel {
    GadgetSlot* gadgets;
    Object* top;
  };
  Panel panels[kCapacity];
  int count;
};

// Moves the base's panel (gadget array and top group) aside, to be disposed
// of by the cleanup, and clears the panel fields.
void retire_panel(PluginBase* base);

}  // namespace frame
