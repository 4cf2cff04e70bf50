#include "ref.h"

namespace pyext {

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

}  // namespace pyext
