/*
 * Opens a shared object with every symbol resolved at load and kept private to it, then returns
 * one symbol's address; the handle is never closed, so the module stays mapped.
 */
#include "platform/module_loader.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace lumidrel::platform {

void* load_module_entry(const std::filesystem::path& module, const char* symbol) {
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    throw std::runtime_error(err ? err : ("cannot load " + module.string()));
  }
  void* entry = ::dlsym(handle, symbol);
  if (!entry) throw std::runtime_error(std::string("missing entry point ") + symbol + " in " + module.string());
  return entry;
}

}  // namespace lumidrel::platform
