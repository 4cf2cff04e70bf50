// The broker's service as the request modules reach it: requests through the
// host client's session, and the success rule of its answers.
#pragma once

#include "ref.h"

namespace broker {

// Makes what the functions below use (their names): the init of every module
// that uses them calls it first. False with an exception set when memory ran
// out; calling again retries, keeping what was made.
bool prepare();

// client.session.<method>(client.<uri_attr>), with json=body when body is not
// null: the response, or null with an exception set. The session, its method
// and the address are read in this order.
pyext::Ref session_request(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body);

// answer.get("success", "").lower() == "true": what the comparison gives, or
// null with an exception set.
pyext::Ref answer_success(PyObject* answer);
// The truth of answer_success(answer): 1 or 0, or -1 with an exception set.
int answer_succeeded(PyObject* answer);

}  // namespace broker
