#include "collector/discovery/abortreport.h"

namespace collector::discovery {

namespace errors = library::errors;

const errors::ErrMsg& ErrAbortTimeout() {
  static const errors::ErrMsg e = errors::Sentinel("timeout");
  return e;
}
const errors::ErrMsg& ErrUnknownClassification() {
  static const errors::ErrMsg e = errors::Sentinel("unknown device classification");
  return e;
}
const errors::ErrMsg& ErrDuplicateMergeID() {
  static const errors::ErrMsg e = errors::Sentinel("duplicate mergeid in progress");
  return e;
}

errors::ErrMsg AbortKind(std::string_view err) {
  for (const errors::ErrMsg* kind :
       {&ErrAbortTimeout(), &ErrUnknownClassification(), &ErrDuplicateMergeID()}) {
    if (err.find((*kind)->Error()) != std::string_view::npos) return *kind;
  }
  return nullptr;
}

}  // namespace collector::discovery
