// The declarations of an environment, shared by the checker and the programs compiled from it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/cel/cel.h"

namespace torvane::cel {

struct FunctionDecl {
  std::string name;
  std::vector<Overload> overloads;
};

struct Env::Data {
  EnvOptions options;
  std::vector<std::pair<std::string, Type>> variables;
  std::map<std::string, FunctionDecl, std::less<>> functions;

  const Type* FindVariable(std::string_view name) const {
    for (const auto& [n, t] : variables) {
      if (n == name) return &t;
    }
    return nullptr;
  }
  const FunctionDecl* FindFunction(std::string_view name) const {
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
  }
};

}  // namespace torvane::cel
