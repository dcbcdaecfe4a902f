#include "tool/json_output.hpp"

#include "tool/value_text.hpp"

namespace kavlo::cli {

using nlohmann::ordered_json;

namespace {

// A device's null is as good as leaving the member out, so both are left out. The names are
// distinct, so each is appended without the search for an earlier one that the object's own
// insertion makes.
void put(ordered_json::object_t& members, const char* name, const JsonField& value) {
  if (value && !value->is_null()) {
    members.emplace_back(name, *value);
  }
}

}  // namespace

ordered_json output_object(const OUTPUT& record, bool action_int) {
  ordered_json object = ordered_json::object();
  auto& members = object.get_ref<ordered_json::object_t&>();
  members.reserve(9);
  put(members, "ID", record.ID);
  put(members, "Name", record.Name);
  put(members, "State", record.State);
  if (action_int) {
    members.emplace_back("Action", to_int(record.Action));
  } else {
    members.emplace_back("Action", std::string(action_name(record.Action)));
  }
  put(members, "Delay", record.Delay);
  put(members, "Current", record.Current);
  put(members, "PowerFactor", record.PowerFactor);
  put(members, "Load", record.Load);
  put(members, "Energy", record.Energy);
  return object;
}

ordered_json output_array(const std::vector<OUTPUT>& records, bool action_int) {
  ordered_json array = ordered_json::array();
  array.get_ref<ordered_json::array_t&>().reserve(records.size());
  for (const OUTPUT& record : records) {
    array.push_back(output_object(record, action_int));
  }
  return array;
}

ordered_json member_entry(const std::string& device, const std::string& group,
                          const std::string& url, bool ok) {
  ordered_json entry = {{"device", device}};
  if (!group.empty()) {
    entry["group"] = group;
  }
  entry["url"] = url;
  entry["ok"] = ok;
  return entry;
}

void add_failure_kind(ordered_json& entry, FailureKind kind, int http_status) {
  entry["kind"] = std::string(failure_kind_name(kind));
  if (http_status != 0) {
    entry["http_status"] = http_status;
  }
}

void add_failure_kind(ordered_json& entry, const std::exception_ptr& failure) {
  add_failure_kind(entry, failure_kind(failure), failure_http_status(failure));
}

std::string json_line(const ordered_json& value) {
  // number_text keeps a device's 1.0 as 1.0, as the table does, and is valid JSON in every form.
  return json_text(value, number_text) + '\n';
}

void JsonArrayWriter::add(const ordered_json& element) {
  out_ << (started_ ? ',' : '[') << json_text(element, number_text);
  started_ = true;
}

void JsonArrayWriter::close() {
  out_ << (started_ ? "]\n" : "[]\n");
}

}  // namespace kavlo::cli
