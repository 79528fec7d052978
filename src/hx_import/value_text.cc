// Record fields as text in the host's notation.
#include "hx_import/value_text.h"

#include "base/python_value.h"

namespace hx::import {

std::string field_text(const json& record, const std::string& key, const std::string& missing) {
  if (!record.is_object() || !record.contains(key)) return missing;
  return python_str(record[key]);
}

}  // namespace hx::import
