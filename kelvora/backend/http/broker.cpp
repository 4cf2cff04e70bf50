#include "broker.h"

#include "calls.h"

using pyext::Calls;
using pyext::Ref;

namespace broker {

Ref session_request(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  Ref session = Calls::getattr(client, PYEXT_STR("session"));
  if (!session) return session;
  Ref fn = Calls::getattr(session.get(), method);
  if (!fn) return fn;
  Ref uri = Calls::getattr(client, uri_attr);
  if (!uri) return uri;
  if (!body) return Calls::call(fn.get(), {uri.get()});
  PyObject* kw = PYEXT_NAMES("json");
  if (!kw) return Ref();
  return Calls::call(fn.get(), {uri.get(), body}, kw);
}

Ref answer_success(PyObject* answer) {
  Ref success = Calls::get(answer, PYEXT_STR("success"), PYEXT_STR(""));
  if (!success) return success;
  Ref lowered = Calls::call_method(success.get(), PYEXT_STR("lower"), {});
  if (!lowered) return lowered;
  return Ref::steal(PyObject_RichCompare(lowered.get(), PYEXT_STR("true"), Py_EQ));
}

int answer_succeeded(PyObject* answer) {
  Ref success = answer_success(answer);
  if (!success) return -1;
  return PyObject_IsTrue(success.get());
}

}  // namespace broker
