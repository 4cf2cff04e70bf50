#include "broker.h"

#include "calls.h"
#include "names.h"

using pyext::Calls;
using pyext::Ref;

namespace broker {

namespace {

#define BROKER_NAMES(X) \
  X(session, "session") \
  X(success, "success") \
  X(lower, "lower")     \
  X(empty, "")          \
  X(true_text, "true")
PYEXT_NAME_TABLE(Names, BROKER_NAMES);

#define BROKER_KWNAMES(X) X(json, "json")
PYEXT_KWNAMES_TABLE(Kwnames, BROKER_KWNAMES);

// Made by prepare(), for the life of the process.
Names k;
Kwnames kw;

}  // namespace

bool prepare() { return k.intern() && kw.make(); }

Ref session_request(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  Ref session = Calls::getattr(client, k.session);
  if (!session) return session;
  Ref fn = Calls::getattr(session.get(), method);
  if (!fn) return fn;
  Ref uri = Calls::getattr(client, uri_attr);
  if (!uri) return uri;
  if (!body) return Calls::call(fn.get(), {uri.get()});
  return Calls::call(fn.get(), {uri.get(), body}, kw.json);
}

Ref answer_success(PyObject* answer) {
  Ref success = Calls::get(answer, k.success, k.empty);
  if (!success) return success;
  Ref lowered = Calls::call_method(success.get(), k.lower, {});
  if (!lowered) return lowered;
  return Ref::steal(PyObject_RichCompare(lowered.get(), k.true_text, Py_EQ));
}

int answer_succeeded(PyObject* answer) {
  Ref success = answer_success(answer);
  if (!success) return -1;
  return PyObject_IsTrue(success.get());
}

}  // namespace broker
