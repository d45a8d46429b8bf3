#pragma once
// The record a module keeps in an engine's services (`EngineServices`):
// made on the record by the module's `<name>_in`, read through a context by
// its `<name>_of`, so that two engines in one process never share one.

#include <memory>

#include "tarnuvo/runtime/engine_services.hpp"

namespace tarnuvo::runtime {

// The module's record in `slot`, made on first use.
template <class Record>
Record& module_record_in(std::shared_ptr<Record>& slot) {
  if (!slot) slot = std::make_shared<Record>();
  return *slot;
}

// The module's record `member` of the context's services; a context whose
// services hold none reads the module's defaults, made once and only ever
// read.
template <class Record>
const Record& module_record_of(const state::EngineContext& context, std::shared_ptr<Record> EngineServices::*member) {
  if (const auto& record = services_of(context).*member) return *record;
  static const Record* const defaults = new Record();
  return *defaults;
}

}  // namespace tarnuvo::runtime
