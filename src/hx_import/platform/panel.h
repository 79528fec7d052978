// The importer's view of aaPanel's panel modules: table queries of `public` and the site methods
// of `panelSite`. The bindings supply the implementation that goes through the host interpreter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

// Arguments of one panel method, set in this order on aaPanel's request object.
using PanelArgs = std::vector<std::pair<std::string, std::string>>;

// What a panel method answered: the value as a record, and its text form for messages.
struct PanelAnswer {
  json value;
  std::string text;
};

class Panel {
 public:
  virtual ~Panel() = default;
  // The number of rows of `table` matching `condition` with one parameter
  // (public.M(table).where(condition, (value,)).count()).
  virtual long long count(const std::string& table, const std::string& condition, const json& value) = 0;
  // `column` of the first matching row; an empty value when none matches.
  virtual json field(const std::string& table, const std::string& condition, const json& value,
                     const std::string& column) = 0;
  // Adds one row (public.M(table).add(columns, values)) and gives aaPanel's answer: the new
  // row's id, or the text of its error.
  virtual json add(const std::string& table, const std::string& columns, const json& values) = 0;
  // A method of a new panelSite.panelSite, given one request object carrying `args`.
  virtual PanelAnswer site(const std::string& method, const PanelArgs& args) = 0;
  // public.serviceReload().
  virtual void service_reload() = 0;
};

// A panel answer that reports failure: a record whose "status" is the boolean false.
inline bool refused(const PanelAnswer& answer) {
  return answer.value.is_object() && answer.value.contains("status") && answer.value["status"].is_boolean() &&
         !answer.value["status"].get<bool>();
}

}  // namespace hx::import
