/* The Python module drevix, over the C API (drevix/drevix_c.h). Every call
 * releases the GIL while libdrevix works; an update's progress callback
 * takes it again for each call. Failures raise drevix.Error. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include "drevix/drevix_c.h"

/* ---- drevix.Error */

static PyObject* error_type = NULL;

/* Raises drevix.Error(message) with .code and .name set; NULL. */
static PyObject* raise_error(drevix_error code, const char* message) {
  /* The instance is built first so that .code and .name can be set before it is raised. If this or
     a later step fails, the Python exception of that step stays set and reaches the caller
     instead. */
  PyObject* error = PyObject_CallFunction(error_type, "s", message);
  if (error == NULL) return NULL;
  PyObject* number = PyLong_FromLong((long)code);
  PyObject* name = PyUnicode_FromString(drevix_error_name((int)code));
  if (number == NULL || name == NULL || PyObject_SetAttrString(error, "code", number) != 0 ||
      PyObject_SetAttrString(error, "name", name) != 0) {
    Py_XDECREF(number);
    Py_XDECREF(name);
    Py_DECREF(error);
    return NULL;
  }
  Py_DECREF(number);
  Py_DECREF(name);
  /* PyErr_SetObject takes its own reference, so the local one is dropped next. */
  PyErr_SetObject(error_type, error);
  Py_DECREF(error);
  return NULL;
}

/* Copies the message into a Python exception, so the caller may free the result straight
   afterwards. An empty message is replaced by the name of the code. Returns NULL, like
   raise_error, so that it can serve as a function's answer. */
static PyObject* raise_result(drevix_error code, const drevix_result* result) {
  const char* message = drevix_result_message(result);
  return raise_error(code, message[0] != '\0' ? message : drevix_error_name((int)code));
}

/* On NULL a MemoryError is already set, so callers just return NULL. */
static drevix_result* new_result(void) {
  drevix_result* result = drevix_result_new();
  if (result == NULL) PyErr_NoMemory();
  return result;
}

/* The result's lines as a list of str. */
static PyObject* lines_of(const drevix_result* result) {
  size_t count = drevix_result_line_count(result);
  PyObject* list = PyList_New((Py_ssize_t)count);
  if (list == NULL) return NULL;
  for (size_t i = 0; i < count; ++i) {
    /* Lines can contain file names, which need not be valid UTF-8. The file system decoding keeps
       undecodable bytes as surrogate escapes where a strict decoding would raise. */
    PyObject* line = PyUnicode_DecodeFSDefault(drevix_result_line(result, i));
    if (line == NULL) {
      /* The list may still have unfilled slots here; releasing it copes with those and frees the
         lines already stored. */
      Py_DECREF(list);
      return NULL;
    }
    /* Takes over the reference to line, so there is no Py_DECREF for it. The macro does not
       release an old item, which is fine for the empty slots of a new list. */
    PyList_SET_ITEM(list, (Py_ssize_t)i, line);
  }
  return list;
}

/* ---- drevix.CancelToken */

typedef struct {
  /* Owned by this object. It is NULL from tp_new until token_init has run. */
  PyObject_HEAD drevix_cancel_token* token;
} CancelToken;

static int token_init(CancelToken* self, PyObject* args, PyObject* kwargs) {
  static char* names[] = {NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":CancelToken", names)) return -1;
  /* Python code may call __init__ again on the same object. The existing token is kept then,
     because a running update may hold its pointer. */
  if (self->token == NULL) self->token = drevix_cancel_token_new();
  if (self->token == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

static void token_dealloc(CancelToken* self) {
  drevix_cancel_token_free(self->token);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyObject* token_cancel(CancelToken* self, PyObject* unused) {
  (void)unused;
  drevix_cancel(self->token);
  Py_RETURN_NONE;
}

static PyObject* token_reset(CancelToken* self, PyObject* unused) {
  (void)unused;
  drevix_cancel_reset(self->token);
  Py_RETURN_NONE;
}

static PyObject* token_cancelled(CancelToken* self, void* unused) {
  (void)unused;
  return PyBool_FromLong(drevix_cancelled(self->token));
}

/* The part of a doc string before "--" becomes the signature that help() and inspect show, so that
   layout must be kept. */
static PyMethodDef token_methods[] = {
    {"cancel", (PyCFunction)token_cancel, METH_NOARGS,
     "cancel()\n--\n\nStops the updates using this token at their next check; any thread may call it."},
    {"reset", (PyCFunction)token_reset, METH_NOARGS, "reset()\n--\n\nUnsets the token for another run."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef token_getset[] = {
    {"cancelled", (getter)token_cancelled, NULL, "Whether cancel() was called since the last reset().", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* Without Py_TPFLAGS_BASETYPE Python code cannot subclass it. PyType_GenericNew hands out zeroed
   memory, and token_init relies on that when it tests for a NULL token. */
static PyTypeObject token_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "drevix.CancelToken",
    .tp_basicsize = sizeof(CancelToken),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "CancelToken()\n--\n\nA flag that stops an update from another thread: pass it as update(cancel=...).",
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)token_init,
    .tp_dealloc = (destructor)token_dealloc,
    .tp_methods = token_methods,
    .tp_getset = token_getset,
};

/* ---- drevix.UpdateResult */

static PyStructSequence_Field result_fields[] = {
    {"outcome", "\"updated\", \"installed\", \"up-to-date\" or \"planned\" (a dry run)"},
    {"warnings", "what went wrong without changing the outcome (list of str)"},
    {NULL, NULL},
};

/* The 2 is the number of fields that take part in the tuple, so callers can write "outcome,
   warnings = update(...)". It must match result_fields, and py_update fills the slots in the same
   order. */
static PyStructSequence_Desc result_desc = {
    "drevix.UpdateResult", "What update() did.", result_fields, 2,
};

/* Created in PyInit_drevix; py_update needs it for its answer. */
static PyTypeObject* result_type = NULL;

/* ---- the functions */

static PyObject* py_apply(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"old", "new", "patch", NULL};
  PyObject *old_path = NULL, *new_path = NULL, *patch_path = NULL;
  /* PyUnicode_FSConverter takes str, bytes or path objects and gives a new bytes object. It
     refuses embedded NULs, so the C string read from it below is the whole path. */
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&:apply", names, PyUnicode_FSConverter, &old_path,
                                   PyUnicode_FSConverter, &new_path, PyUnicode_FSConverter, &patch_path)) {
    return NULL;  /* the converters released what they had made */
  }
  PyObject* answer = NULL;
  drevix_result* result = new_result();
  if (result != NULL) {
    drevix_apply_outcome outcome = DREVIX_APPLIED;
    /* Declared outside the macros because Py_BEGIN_ALLOW_THREADS opens a block that
       Py_END_ALLOW_THREADS closes; a variable declared between them would be gone afterwards. */
    drevix_error code;
    /* No Python object may be created or released in this stretch. Reading the bytes is fine,
       since they are immutable and the references held here keep them alive. */
    Py_BEGIN_ALLOW_THREADS code = drevix_apply(PyBytes_AS_STRING(old_path), PyBytes_AS_STRING(new_path),
                                               PyBytes_AS_STRING(patch_path), &outcome, result);
    Py_END_ALLOW_THREADS answer = code != DREVIX_OK ? raise_result(code, result)
                                                    : PyBool_FromLong(outcome == DREVIX_APPLIED);
    /* Comes after the answer is made, because raise_result still reads the message from the
       result. */
    drevix_result_free(result);
  }
  Py_DECREF(old_path);
  Py_DECREF(new_path);
  Py_DECREF(patch_path);
  return answer;
}

static PyObject* py_make_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"old", "new", "patch", NULL};
  PyObject *old_path = NULL, *new_path = NULL, *patch_path = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&:make_entry", names, PyUnicode_FSConverter, &old_path,
                                   PyUnicode_FSConverter, &new_path, PyUnicode_FSConverter, &patch_path)) {
    return NULL;  /* the converters released what they had made */
  }
  PyObject* answer = NULL;
  drevix_result* result = new_result();
  if (result != NULL) {
    drevix_error code;
    Py_BEGIN_ALLOW_THREADS code = drevix_make_entry(PyBytes_AS_STRING(old_path), PyBytes_AS_STRING(new_path),
                                                    PyBytes_AS_STRING(patch_path), result);
    /* Back under the GIL, success gives a new reference to None, while a failure leaves NULL with
       the exception set. */
    Py_END_ALLOW_THREADS if (code != DREVIX_OK) answer = raise_result(code, result);
    else answer = Py_NewRef(Py_None);
    drevix_result_free(result);
  }
  Py_DECREF(old_path);
  Py_DECREF(new_path);
  Py_DECREF(patch_path);
  return answer;
}

static PyObject* py_verify(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"patch", NULL};
  PyObject* patch_path = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:verify", names, PyUnicode_FSConverter, &patch_path)) return NULL;
  PyObject* answer = NULL;
  drevix_result* result = new_result();
  if (result != NULL) {
    drevix_error code;
    Py_BEGIN_ALLOW_THREADS code = drevix_verify(PyBytes_AS_STRING(patch_path), NULL, result);
    /* Faults found in the patch file are not a failure of the call: they come back as lines under
       DREVIX_OK. Another code means the check itself failed, and raises. */
    Py_END_ALLOW_THREADS answer = code != DREVIX_OK ? raise_result(code, result) : lines_of(result);
    drevix_result_free(result);
  }
  Py_DECREF(patch_path);
  return answer;
}

/* An optional path argument: None stays NULL. */
static int optional_path(PyObject* object, void* out) {
  /* The success value is a plain 1, so the argument parser asks for no cleanup of a path that was
     None. */
  if (object == Py_None) {
    *(PyObject**)out = NULL;
    return 1;
  }
  /* Passing on the converter's own return value matters: it tells the parser to call again with a
     NULL object if a later argument fails. That call also lands here and releases the bytes. */
  return PyUnicode_FSConverter(object, out);
}

static const char* text_of(PyObject* bytes) { return bytes != NULL ? PyBytes_AS_STRING(bytes) : NULL; }

static PyObject* py_check_release(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"release", "key", "folder", NULL};
  PyObject *release = NULL, *key = NULL, *folder = NULL;
  /* After "|" the folder may be left out, in which case its pointer stays NULL, just as for None. */
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|O&:check_release", names, PyUnicode_FSConverter, &release,
                                   PyUnicode_FSConverter, &key, optional_path, &folder)) {
    return NULL;
  }
  PyObject* answer = NULL;
  drevix_result* result = new_result();
  if (result != NULL) {
    drevix_error code;
    Py_BEGIN_ALLOW_THREADS code =
        drevix_check_release(PyBytes_AS_STRING(release), PyBytes_AS_STRING(key), text_of(folder), NULL, result);
    Py_END_ALLOW_THREADS answer = code != DREVIX_OK ? raise_result(code, result) : lines_of(result);
    drevix_result_free(result);
  }
  Py_DECREF(release);
  Py_DECREF(key);
  Py_XDECREF(folder);
  return answer;
}

/* What the progress callback works with: the Python callable, the token to
 * cancel with when it raises (or Ctrl-C comes), and what it raised. */
typedef struct {
  /* Borrowed from the arguments of py_update; NULL when no progress callable was given. */
  PyObject* callable;
  /* Borrowed as well: either the caller's CancelToken or the token py_update made for this run. */
  drevix_cancel_token* token;
  /* Empty until something was raised. A non-NULL type also serves as the flag that the run is
     being stopped. The three references are owned here until PyErr_Restore takes them back. */
  PyObject *type, *value, *traceback;
} progress_state;

/* Called by drevix_update while py_update has released the GIL. It cannot return an error to
   libdrevix, so it parks the exception in the state and sets the cancel token; py_update raises
   the parked exception once the run has ended. */
static void on_progress(const drevix_progress* progress, void* context) {
  progress_state* state = context;
  /* Needed before touching Python objects, the state's exception fields included. It must be
     paired with the release at the end on every path. */
  PyGILState_STATE gil = PyGILState_Ensure();
  /* After a first failure, later calls do nothing, so the callable is not run again and the first
     exception is not overwritten. */
  if (state->type == NULL) {
    /* A signal (Ctrl-C) is taken between the calls: it cancels the run. */
    int failed = PyErr_CheckSignals() != 0;
    if (!failed && state->callable != NULL) {
      PyObject* told = PyObject_CallFunction(state->callable, "KKKK", (unsigned long long)progress->fetched_bytes,
                                             (unsigned long long)progress->planned_bytes,
                                             (unsigned long long)progress->done_paths,
                                             (unsigned long long)progress->total_paths);
      /* The callable's return value is ignored; a NULL alone means that it raised. */
      failed = told == NULL;
      Py_XDECREF(told);
    }
    if (failed) {
      /* Fetching also clears the thread's error indicator, so no exception is left pending while
         libdrevix goes on to its next check of the token. */
      PyErr_Fetch(&state->type, &state->value, &state->traceback);
      drevix_cancel(state->token);
    }
  }
  PyGILState_Release(gil);
}

/* Returns 1 when *out is usable and 0 with an exception set. An omitted or None option leaves *out
   as the caller set it. */
static int unsigned_option(PyObject* object, uint64_t* out, const char* name) {
  if (object == NULL || object == Py_None) return 1;
  /* A negative or too large int raises OverflowError, and a float raises TypeError. The largest
     value is also the error return, so PyErr_Occurred decides. */
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (PyErr_Occurred()) return 0;
  /* Refusing 0 lets py_update take a remaining 0 in seconds as "not given". */
  if (value == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be above 0", name);
    return 0;
  }
  *out = value;
  return 1;
}

static PyObject* py_update(PyObject* module, PyObject* args, PyObject* kwargs) {
  (void)module;
  static char* names[] = {"source", "folder", "key", "state", "progress", "dry_run", "adopt", "cancel", "timeout",
                          "min_rate", "cacert", "lock_wait", NULL};
  PyObject *source = NULL, *folder = NULL, *key = NULL, *state_folder = NULL, *cacert = NULL;
  PyObject *callable = Py_None, *cancel = Py_None, *timeout = NULL, *min_rate = NULL, *lock_wait = NULL;
  int dry_run = 0, adopt = 0;
  /* The "$" makes the arguments from key on keyword-only, and "$" must follow "|", so key and
     state are optional to the parser. That is why they are checked by hand below. */
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O&O&OppOOOO&O:update", names, PyUnicode_FSConverter, &source,
                                   PyUnicode_FSConverter, &folder, PyUnicode_FSConverter, &key, PyUnicode_FSConverter,
                                   &state_folder, &callable, &dry_run, &adopt, &cancel, &timeout, &min_rate,
                                   optional_path, &cacert, &lock_wait)) {
    return NULL;
  }
  PyObject* answer = NULL;
  /* Trust is never defaulted: the key and the state folder are named. */
  if (key == NULL || state_folder == NULL) {
    PyErr_SetString(PyExc_TypeError, "update() needs key= and state=");
    goto done;
  }
  drevix_update_options options;
  /* Sets the defaults first; the options left out further down keep these values. */
  drevix_update_options_init(&options);
  options.source = PyBytes_AS_STRING(source);
  options.folder = PyBytes_AS_STRING(folder);
  options.key_path = PyBytes_AS_STRING(key);
  options.state_folder = PyBytes_AS_STRING(state_folder);
  options.ca_bundle = text_of(cacert);
  options.dry_run = dry_run;
  options.adopt = adopt;
  if (callable != Py_None && !PyCallable_Check(callable)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable");
    goto done;
  }
  /* The type must be known before the cast to CancelToken* further down reads the token field. */
  if (cancel != Py_None && !PyObject_TypeCheck(cancel, &token_type)) {
    PyErr_SetString(PyExc_TypeError, "cancel must be a drevix.CancelToken");
    goto done;
  }
  /* Seconds, as DrevixUpdate's --timeout. */
  uint64_t seconds = 0;
  /* min_rate is written straight into the options, so leaving it out keeps the default there. The
     timeout goes through seconds because it still has to be scaled. */
  if (!unsigned_option(timeout, &seconds, "timeout") || !unsigned_option(min_rate, &options.min_bytes_per_second,
                                                                          "min_rate")) {
    goto done;
  }
  /* Keeps the multiplication below from wrapping: 18446744073709551 seconds is the largest value
     whose thousandfold still fits in 64 bits. */
  if (seconds > UINT64_MAX / 1000) {
    PyErr_SetString(PyExc_ValueError, "timeout is too large");
    goto done;
  }
  if (seconds != 0) options.timeout_ms = seconds * 1000;
  if (lock_wait != NULL && lock_wait != Py_None) {
    double wait = PyFloat_AsDouble(lock_wait);
    if (PyErr_Occurred()) goto done;
    /* The negated form also refuses NaN. The upper bound, 31536000 seconds, keeps the cast to an
       integer in range. */
    if (!(wait >= 0 && wait <= 365.0 * 86400)) {
      PyErr_SetString(PyExc_ValueError, "lock_wait must be from 0 to a year of seconds");
      goto done;
    }
    /* Fractions are allowed and 0 is a real value here: 1.5 becomes 1500 ms, and 0 sets the wait
       to 0 instead of keeping the default. */
    options.lock_wait_ms = (uint64_t)(wait * 1000);
  }
  /* Holds a token made for this run alone, so that a caller's token is not freed at the end. */
  drevix_cancel_token* own = NULL;
  progress_state state = {callable != Py_None ? callable : NULL, NULL, NULL, NULL, NULL};
  if (cancel != Py_None) {
    state.token = ((CancelToken*)cancel)->token;
  } else {
    /* A token is needed even when the caller gave none, because on_progress has to stop the run
       when the callable raises or a signal comes. */
    state.token = own = drevix_cancel_token_new();
  }
  drevix_result* result = new_result();
  if (state.token != NULL && result != NULL) {
    options.cancel = state.token;
    /* Set even without a callable, since on_progress is also where Ctrl-C is noticed during the
       run. */
    options.progress = on_progress;
    options.progress_context = &state;
    drevix_update_outcome outcome = DREVIX_UPDATE_UPDATED;
    drevix_error code;
    Py_BEGIN_ALLOW_THREADS code = drevix_update(&options, &outcome, result);
    Py_END_ALLOW_THREADS if (state.type != NULL) {
      /* What the callback raised ends the call, whatever the run's code. */
      PyErr_Restore(state.type, state.value, state.traceback);
    }
    else if (code != DREVIX_OK) {
      /* Leaves answer NULL with drevix.Error set. The returned NULL needs no use here. */
      raise_result(code, result);
    }
    else {
      PyObject* warnings = lines_of(result);
      PyObject* told = warnings != NULL ? PyStructSequence_New(result_type) : NULL;
      if (told != NULL) {
        /* Both slots take over the references given to them, so warnings must not be released
           separately from here on. */
        PyStructSequence_SET_ITEM(told, 0, PyUnicode_FromString(drevix_update_outcome_name(outcome)));
        PyStructSequence_SET_ITEM(told, 1, warnings);
        /* The name could not be made: dropping told releases the warnings too, and answer becomes
           NULL with the exception still set. */
        if (PyStructSequence_GET_ITEM(told, 0) == NULL) Py_CLEAR(told);
      } else {
        /* Reached when either the list or the struct could not be made, so warnings may be NULL. */
        Py_XDECREF(warnings);
      }
      answer = told;
    }
  } else if (!PyErr_Occurred()) {
    /* A missing result has already set MemoryError in new_result; this covers the case where just
       the token is missing. */
    PyErr_NoMemory();
  }
  drevix_result_free(result);
  /* Frees the token made here; with a caller's token own is still NULL. */
  drevix_cancel_token_free(own);
  Py_XDECREF(source);
  Py_XDECREF(folder);
  Py_XDECREF(key);
  Py_XDECREF(state_folder);
  Py_XDECREF(cacert);
  return answer;
/* Taken by the argument checks before the token and the result exist, so just the converted paths
   are released. Code that jumps here must have set an exception and must not own anything else. */
done:
  Py_XDECREF(source);
  Py_XDECREF(folder);
  Py_XDECREF(key);
  Py_XDECREF(state_folder);
  Py_XDECREF(cacert);
  return NULL;
}

/* Functions with keywords take three arguments while the table's type has two. The cast through
   void (*)(void) avoids a compiler warning, and METH_KEYWORDS makes Python call them with the
   right arguments. */
static PyMethodDef functions[] = {
    {"apply", (PyCFunction)(void (*)(void))py_apply, METH_VARARGS | METH_KEYWORDS,
     "apply(old, new, patch)\n--\n\n"
     "Applies the patch file's entry for the old file, putting the checked new content at new (which may be old)\n"
     "in one rename. True when applied, False when old had the new content already (nothing written).\n"
     "Raises drevix.Error: code ERR_NO_ENTRY when the patch file has no entry for old."},
    {"make_entry", (PyCFunction)(void (*)(void))py_make_entry, METH_VARARGS | METH_KEYWORDS,
     "make_entry(old, new, patch)\n--\n\n"
     "Makes the entry turning old into new and appends it to the patch file, made when missing.\n"
     "Raises drevix.Error (ERR_REFUSED for equal contents or an old content with an entry already)."},
    {"verify", (PyCFunction)(void (*)(void))py_verify, METH_VARARGS | METH_KEYWORDS,
     "verify(patch)\n--\n\n"
     "Checks the whole patch file; returns its faults, one str each (empty when sound).\n"
     "Raises drevix.Error when it cannot be checked at all."},
    {"check_release", (PyCFunction)(void (*)(void))py_check_release, METH_VARARGS | METH_KEYWORDS,
     "check_release(release, key, folder=None)\n--\n\n"
     "Checks a release folder against its manifest signed with the minisign key, and folder against it when given;\n"
     "returns the differences (\"PATH: what\"). Raises drevix.Error for a release that cannot be trusted."},
    {"update", (PyCFunction)(void (*)(void))py_update, METH_VARARGS | METH_KEYWORDS,
     "update(source, folder, *, key, state, progress=None, dry_run=False, adopt=False, cancel=None,\n"
     "       timeout=None, min_rate=None, cacert=None, lock_wait=None)\n--\n\n"
     "Brings folder to the signed release at source, as DrevixUpdate does. progress(fetched_bytes,\n"
     "planned_bytes, done_paths, total_paths) is called on this thread; what it raises cancels the run and is\n"
     "raised again, as is KeyboardInterrupt. Returns an UpdateResult; raises drevix.Error (ERR_CANCELLED when\n"
     "cancel was set). On any failure the folder holds the old release or the new one."},
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in C globals, here error_type and result_type, and
   so does not support several interpreters. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "drevix",
    "libdrevix: applying, making and checking Drevix patch files, and updating folders to signed releases.", -1,
    functions, NULL, NULL, NULL, NULL,
};

/* The codes as module constants: ERR_NO_ENTRY and so on. */
static int add_codes(PyObject* module) {
  /* Written out by hand: a new code in the C API needs a row here to get its constant. Without
     one, .code still carries the number. */
  static const struct {
    const char* name;
    drevix_error code;
  } codes[] = {
      {"OK", DREVIX_OK},
      {"ERR_NO_MEMORY", DREVIX_ERR_NO_MEMORY},
      {"ERR_NO_MEMORY_FOR_OLD", DREVIX_ERR_NO_MEMORY_FOR_OLD},
      {"ERR_OLD_UNREADABLE", DREVIX_ERR_OLD_UNREADABLE},
      {"ERR_NEW_UNREADABLE", DREVIX_ERR_NEW_UNREADABLE},
      {"ERR_PATCH_UNREADABLE", DREVIX_ERR_PATCH_UNREADABLE},
      {"ERR_PATCH_DAMAGED", DREVIX_ERR_PATCH_DAMAGED},
      {"ERR_ENTRY_MISMATCH", DREVIX_ERR_ENTRY_MISMATCH},
      {"ERR_CANNOT_WRITE", DREVIX_ERR_CANNOT_WRITE},
      {"ERR_REFUSED", DREVIX_ERR_REFUSED},
      {"ERR_CHANGED", DREVIX_ERR_CHANGED},
      {"ERR_INVALID_ARGUMENT", DREVIX_ERR_INVALID_ARGUMENT},
      {"ERR_INTERNAL", DREVIX_ERR_INTERNAL},
      {"ERR_RELEASE_DAMAGED", DREVIX_ERR_RELEASE_DAMAGED},
      {"ERR_NOT_AUTHENTIC", DREVIX_ERR_NOT_AUTHENTIC},
      {"ERR_UNREACHABLE", DREVIX_ERR_UNREACHABLE},
      {"ERR_NOT_IN_SOURCE", DREVIX_ERR_NOT_IN_SOURCE},
      {"ERR_TOO_LARGE", DREVIX_ERR_TOO_LARGE},
      {"ERR_TRUNCATED", DREVIX_ERR_TRUNCATED},
      {"ERR_FOLDER_REFUSED", DREVIX_ERR_FOLDER_REFUSED},
      {"ERR_STATE_DAMAGED", DREVIX_ERR_STATE_DAMAGED},
      {"ERR_BUSY", DREVIX_ERR_BUSY},
      {"ERR_NO_SPACE", DREVIX_ERR_NO_SPACE},
      {"ERR_EXPIRED", DREVIX_ERR_EXPIRED},
      {"ERR_ROLLED_BACK", DREVIX_ERR_ROLLED_BACK},
      {"ERR_FOLDER_NOT_OURS", DREVIX_ERR_FOLDER_NOT_OURS},
      {"ERR_OTHER_PRODUCT", DREVIX_ERR_OTHER_PRODUCT},
      {"ERR_NO_ENTRY", DREVIX_ERR_NO_ENTRY},
      {"ERR_CANCELLED", DREVIX_ERR_CANCELLED},
  };
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    if (PyModule_AddIntConstant(module, codes[i].name, (long)codes[i].code) != 0) return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit_drevix(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  PyObject* bases = PyTuple_Pack(1, PyExc_Exception);
  if (bases == NULL) goto failed;
  /* Deriving from Exception lets a plain "except Exception" catch it. The static keeps its own
     reference, so raise_error works even if the module's Error attribute is replaced. */
  error_type = PyErr_NewExceptionWithDoc(
      "drevix.Error", "A libdrevix failure: .code (an ERR_ constant), .name (its short name); str() is the message.",
      bases, NULL);
  Py_DECREF(bases);
  /* PyModule_AddObjectRef does not take over the reference, unlike PyModule_AddObject, so the
     static pointer stays valid. */
  if (error_type == NULL || PyModule_AddObjectRef(module, "Error", error_type) != 0) goto failed;
  /* A static type must be readied before use: this fills in its inherited slots and turns the
     method and getset tables into attributes. */
  if (PyType_Ready(&token_type) != 0 || PyModule_AddObjectRef(module, "CancelToken", (PyObject*)&token_type) != 0)
    goto failed;
  result_type = PyStructSequence_NewType(&result_desc);
  if (result_type == NULL || PyModule_AddObjectRef(module, "UpdateResult", (PyObject*)result_type) != 0)
    goto failed;
  if (add_codes(module) != 0 || PyModule_AddStringConstant(module, "__version__", drevix_version()) != 0)
    goto failed;
  return module;
failed:
  /* Returning NULL with the exception set makes the import fail with that exception. */
  Py_DECREF(module);
  return NULL;
}
