#include "vk/pyglue/spark_errors.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vk/pyglue/pyglue.h"
#include "vk/pyglue/pyops.h"
#include "vk/pyglue/spark_names.h"

namespace vk::pyglue {

namespace {

constexpr const char* kErrors = "pyspark.errors";
constexpr const char* kIllegalArgument = "IllegalArgumentException";
// Spark ML names a column as "column <name>" or "Column <name>", the name unquoted; a working
// name is matched whole, so "numeric_1" is not found in "numeric_10".
constexpr const char* kNamedColumn = R"(\b([Cc]olumn) ({})(?!\w))";

}  // namespace

void raise_under_caller_names(const py::error_already_set& caught, const py::dict& names) {
  if (names.empty()) return;
  py::object illegal = module_attr(kErrors, kIllegalArgument);
  if (!caught.matches(illegal)) return;
  // A captured JVM error keeps its own message apart from the JVM trace that str() may append.
  py::object error = caught.value();
  py::object message = py::getattr(error, "_desc", py::none());
  if (!py::isinstance<py::str>(message)) message = py::str(error);

  py::object re = import("re");
  std::vector<std::string> working;
  for (auto item : names) working.push_back(py::str(item.first).cast<std::string>());
  // Longest first, so that an alternative never stops at a shorter working name.
  std::sort(working.begin(), working.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  py::list escaped;
  for (const std::string& name : working) escaped.append(re.attr("escape")(name));
  py::object pattern = re.attr("compile")(format(kNamedColumn, py::str("|").attr("join")(escaped)));
  // A function, not a template: the caller's name is taken as it is, backslashes included. A str
  // subclass is read as its text, so none of its own methods (__radd__, __str__) runs.
  py::cpp_function rename([names](py::object match) -> py::str {
    py::object caller = names[match.attr("group")(2)];
    py::str text = PyUnicode_Check(caller.ptr()) ? exact_text(caller) : py::str(caller);
    return py::str(match.attr("group")(1)) + py::str(" ") + text;
  });
  py::tuple renamed = pattern.attr("subn")(rename, message);
  if (renamed[1].cast<long long>() == 0) return;
  raise_from_context(illegal, renamed[0].cast<std::string>(), caught);
}

}  // namespace vk::pyglue
