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
PYEXT_KWNAMES_TABLE(KwNames, BROKER_KWNAMES);

// Made by prepare(), for the life of the process. Its calls need no module
// namespace (no call binding).
struct State {
  Names names;      // interned names
  KwNames kwnames;  // keyword-name tuples
};
State g_state;

}  // namespace

bool prepare() { return g_state.names.intern() && g_state.kwnames.make(); }

Ref session_request(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  Ref session = Calls::getattr(client, g_state.names.session);
  if (!session) return session;
  Ref fn = Calls::getattr(session.get(), method);
  if (!fn) return fn;
  Ref uri = Calls::getattr(client, uri_attr);
  if (!uri) return uri;
  if (!body) return Calls::call(fn.get(), {uri.get()});
  return Calls::call(fn.get(), {uri.get(), body}, g_state.kwnames.json);
}

Ref answer_success(PyObject* answer) {
  Ref success = Calls::get(answer, g_state.names.success, g_state.names.empty);
  if (!success) return success;
  Ref lowered = Calls::call_method(success.get(), g_state.names.lower, {});
  if (!lowered) return lowered;
  return Ref::steal(PyObject_RichCompare(lowered.get(), g_state.names.true_text, Py_EQ));
}

int answer_succeeded(PyObject* answer) {
  Ref success = answer_success(answer);
  if (!success) return -1;
  return PyObject_IsTrue(success.get());
}

}  // namespace broker
