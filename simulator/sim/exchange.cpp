/*
 * Keeps a per-thread pointer to the exchange being answered, set by CurrentExchange's constructor
 * and cleared by its destructor.
 */
#include "sim/exchange.hpp"

namespace kavlo::sim {

namespace {

thread_local Exchange* current = nullptr;

}  // namespace

Exchange* current_exchange() {
  return current;
}

CurrentExchange::CurrentExchange(Exchange& exchange) {
  current = &exchange;
}

CurrentExchange::~CurrentExchange() {
  current = nullptr;
}

}  // namespace kavlo::sim
