// intuition.library as a plug-in sees it: attribute access and method calls on
// toolkit objects.
#pragma once

#include "platform/types.h"

// A toolkit object. Plug-ins only ever hold references to it.
struct Object;

struct IntuitionBase;

struct IntuitionVectors {
  ULONG (*SetAttrsA)(Object* object, const TagItem* tags, IntuitionBase* base);
  ULONG (*GetAttr)(ULONG attribute, Object* object, IPTR* storage, IntuitionBase* base);
  IPTR (*DoMethodA)(Object* object, const IPTR* message, IntuitionBase* base);
};

struct IntuitionBase {
  Library LibNode;
  const IntuitionVectors* vectors;
};

inline ULONG SetAttrsA(Object* object, const TagItem* tags, IntuitionBase* base) {
  return base->vectors->SetAttrsA(object, tags, base);
}
inline ULONG GetAttr(ULONG attribute, Object* object, IPTR* storage, IntuitionBase* base) {
  return base->vectors->GetAttr(attribute, object, storage, base);
}
inline IPTR DoMethodA(Object* object, const IPTR* message, IntuitionBase* base) {
  return base->vectors->DoMethodA(object, message, base);
}
