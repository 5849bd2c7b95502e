// utility.library: every shell opens it; no plug-in calls a function of it.
#pragma once

#include "platform/types.h"

struct UtilityBase {
  Library LibNode;
};
