#include "broker.h"

#include "mapping.h"
#include "module.h"

using pyext::Ref;

namespace broker {

PyObject* session_request(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  Ref session = Ref::steal(PyObject_GetAttr(client, PYEXT_STR("session")));
  if (!session) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttr(session.get(), method));
  if (!fn) return nullptr;
  Ref uri = Ref::steal(PyObject_GetAttr(client, uri_attr));
  if (!uri) return nullptr;
  if (!body) return pyext::call(fn.get(), {uri.get()});
  PyObject* kw = PYEXT_NAMES("json");
  if (!kw) return nullptr;
  return pyext::call(fn.get(), {uri.get(), body}, kw);
}

PyObject* answer_success(PyObject* answer) {
  Ref success = Ref::steal(pyext::mapping_get(answer, PYEXT_STR("success"), PYEXT_STR("")));
  if (!success) return nullptr;
  Ref lowered = Ref::steal(pyext::call_method(success.get(), PYEXT_STR("lower"), {}));
  if (!lowered) return nullptr;
  return PyObject_RichCompare(lowered.get(), PYEXT_STR("true"), Py_EQ);
}

int answer_succeeded(PyObject* answer) {
  Ref success = Ref::steal(answer_success(answer));
  if (!success) return -1;
  return PyObject_IsTrue(success.get());
}

}  // namespace broker
