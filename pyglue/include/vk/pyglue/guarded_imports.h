// Names a module takes from an optional package (Spark) whose operations only some calls need.
//
// The names are bound into the module's namespace the first time one of them is asked for, not
// while the module loads: importing Spark reads the environment and files, which loading must
// not do. The imports run once, in order, and an import error ends them quietly: the names
// bound before it stay bound and the later ones stay unbound. An operation that reaches an
// unbound name fails with Python's NameError, as a global lookup of a missing name would.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "vk/pyglue/pyglue.h"

namespace vk::pyglue {

namespace py = pybind11;

// `from <module> import <name> as <bind_as>`; a null name stands for `import <module> as
// <bind_as>`.
struct GuardedName {
  const char* module;
  const char* name;
  const char* bind_as;
};

class GuardedImports {
 public:
  GuardedImports(const char* module, std::span<const GuardedName> names)
      : module_(module), names_(names) {}

  // The module global `bind_as`, read at every call so that a replaced binding is the one used.
  py::object operator()(const char* bind_as) const {
    py::dict globals = import(module_).attr("__dict__");
    if (!globals.contains(bind_as)) bind();
    if (!globals.contains(bind_as)) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", bind_as);
      throw py::error_already_set();
    }
    return globals[bind_as];
  }

  // Gives the module a __getattr__, so that `module.<bind_as>` binds the names on first access
  // as well (for callers and tests that read or replace a binding).
  void install(py::module_ m) const {
    const GuardedImports* self = this;
    def(
        m, "__getattr__",
        [self](py::str attr) -> py::object {
          const std::string wanted = attr.cast<std::string>();
          py::dict globals = import(self->module_).attr("__dict__");
          for (const GuardedName& n : self->names_) {
            if (wanted != n.bind_as) continue;
            self->bind();
            if (globals.contains(n.bind_as)) return globals[n.bind_as];
          }
          PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", self->module_,
                       wanted.c_str());
          throw py::error_already_set();
        },
        py::arg("name"), "Binds the optional package's names on first access.");
  }

 private:
  void bind() const {
    if (tried_) return;
    tried_ = true;
    py::object target = import(module_);
    for (const GuardedName& n : names_) {
      try {
        py::object source = py::module_::import(n.module);
        py::object value = n.name == nullptr ? source : source.attr(n.name);
        py::setattr(target, n.bind_as, value);
      } catch (py::error_already_set& e) {
        // A name missing from its module fails `from ... import` with an ImportError too.
        if (e.matches(PyExc_ImportError) || (n.name != nullptr && e.matches(PyExc_AttributeError)))
          return;
        throw;
      }
    }
  }

  const char* module_;
  std::span<const GuardedName> names_;
  mutable bool tried_ = false;
};

}  // namespace vk::pyglue
