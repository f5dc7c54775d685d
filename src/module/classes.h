// The Python classes of veltar_core, each described by its class binding
// (bind_*.cc); module.cc registers them in this order.
#pragma once

#include "firewall/firewall.h"
#include "forensic/hash_chain.h"
#include "loop_breaker/loop_breaker.h"
#include "module/binding.h"
#include "pii/pii_scanner.h"

namespace veltar::py {

template <>
const ClassDef& class_def<firewall::Firewall>();
template <>
const ClassDef& class_def<firewall::FirewallOutcome>();
template <>
const ClassDef& class_def<pii::PiiScanner>();
template <>
const ClassDef& class_def<pii::PiiOutcome>();
template <>
const ClassDef& class_def<loop_breaker::LoopBreaker>();
template <>
const ClassDef& class_def<forensic::HashChain>();

}  // namespace veltar::py
