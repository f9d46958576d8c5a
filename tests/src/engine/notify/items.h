// The triage items of the notifier and webhook tests.
#pragma once

#include <string>

#include "src/engine/vocabulary.h"

namespace torvane::notify::testing {

// A crash-loop item about shop/web-1 with this id, severity and title.
inline engine::TriageItem Item(std::string id, std::string sev = "crit", std::string title = "broken") {
  engine::TriageItem it;
  it.ID = std::move(id);
  it.Sev = std::move(sev);
  it.Cat = "crashloop";
  it.Kind = "Pod";
  it.NS = "shop";
  it.Name = "web-1";
  it.Title = std::move(title);
  return it;
}

}  // namespace torvane::notify::testing
