// The Node addon drevix.node, over the C API (drevix/drevix_c.h): apply and
// update run on libuv's worker threads (Napi::AsyncWorker), an update's
// progress comes back to the main thread through AsyncProgressWorker, and
// failures reject with an Error whose .code and .name are libdrevix's.
#include <napi.h>

#include <memory>
#include <string>
#include <vector>

#include "drevix/drevix_c.h"

namespace {

// Two JavaScript functions turn their arguments into a worker object, take its promise and queue
// it. Execute then calls libdrevix off the main thread and stores plain C++ values in the worker,
// and OnOK, back on the main thread, turns those values into the promise's answer. A libdrevix
// failure travels as a Failure and is rejected from OnOK, because the workers report no error to
// napi themselves. Handles from the C API are held by unique_ptr, so early returns and exceptions
// free them. A CancelToken is the one object shared by both threads during a run: JavaScript sets
// it while libdrevix reads it.
struct ResultDeleter {
  void operator()(drevix_result* result) const { drevix_result_free(result); }
};
using Result = std::unique_ptr<drevix_result, ResultDeleter>;

struct TokenDeleter {
  void operator()(drevix_cancel_token* token) const { drevix_cancel_token_free(token); }
};
using Token = std::unique_ptr<drevix_cancel_token, TokenDeleter>;

// What a call ended with, copied out of its result on the worker thread.
struct Failure {
  drevix_error code = DREVIX_OK;
  std::string message;
};

// Must run while the result is still alive: the message is copied into a std::string here, and
// Execute frees the result when it returns. An empty message is replaced by the name of the code.
Failure failureOf(drevix_error code, const drevix_result* result) {
  if (code == DREVIX_OK) return {};
  const char* message = drevix_result_message(result);
  return {code, message[0] != '\0' ? message : drevix_error_name(code)};
}

// Creates JavaScript objects, so it belongs on the main thread. Setting name replaces the
// inherited "Error" on this one object.
Napi::Error errorOf(Napi::Env env, const Failure& failure) {
  Napi::Error error = Napi::Error::New(env, failure.message);
  error.Set("code", Napi::Number::New(env, failure.code));
  error.Set("name", Napi::String::New(env, drevix_error_name(failure.code)));
  return error;
}

// There is no conversion: a number or a missing argument throws a TypeError that carries the given
// name.
std::string stringArgument(const Napi::Value& value, const char* name) {
  if (!value.IsString()) throw Napi::TypeError::New(value.Env(), std::string(name) + " must be a string");
  return value.As<Napi::String>().Utf8Value();
}

// apply(old, new, patch): a Promise of true (applied) or false (up to date).
class ApplyWorker : public Napi::AsyncWorker {
 public:
  ApplyWorker(Napi::Env env, std::string oldPath, std::string newPath, std::string patchPath)
      : Napi::AsyncWorker(env),
        deferred_(Napi::Promise::Deferred::New(env)),
        old_(std::move(oldPath)),
        new_(std::move(newPath)),
        patch_(std::move(patchPath)) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

  // Runs on a worker thread, where no JavaScript value may be touched. It reads the copied paths
  // and leaves outcome_ and failure_ for OnOK.
  void Execute() override {
    Result result(drevix_result_new());
    if (!result) {
      failure_ = {DREVIX_ERR_NO_MEMORY, "out of memory"};
      return;
    }
    failure_ = failureOf(drevix_apply(old_.c_str(), new_.c_str(), patch_.c_str(), &outcome_, result.get()),
                         result.get());
  }

  // Reached for libdrevix failures too, since Execute records them in failure_ and returns
  // normally. The code decides between reject and resolve.
  void OnOK() override {
    Napi::Env env = Env();
    if (failure_.code != DREVIX_OK) {
      deferred_.Reject(errorOf(env, failure_).Value());
    } else {
      deferred_.Resolve(Napi::Boolean::New(env, outcome_ == DREVIX_APPLIED));
    }
  }

 private:
  Napi::Promise::Deferred deferred_;
  std::string old_, new_, patch_;
  drevix_apply_outcome outcome_ = DREVIX_APPLIED;
  Failure failure_;
};

Napi::Value Apply(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The worker is not deleted here: once queued, napi destroys it after its completion callback.
  // That is also why the promise is fetched before Queue.
  auto* worker = new ApplyWorker(env, stringArgument(info[0], "old"), stringArgument(info[1], "new"),
                                 stringArgument(info[2], "patch"));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// A cancel token JavaScript holds: cancel() may come while the update runs.
class CancelToken : public Napi::ObjectWrap<CancelToken> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "CancelToken",
                       {InstanceMethod("cancel", &CancelToken::Cancel),
                        InstanceAccessor("cancelled", &CancelToken::Cancelled, nullptr)});
  }

  explicit CancelToken(const Napi::CallbackInfo& info) : Napi::ObjectWrap<CancelToken>(info) {
    token_.reset(drevix_cancel_token_new());
    if (!token_) throw Napi::Error::New(info.Env(), "out of memory");
  }

  // The pointer is borrowed and lives as long as the JavaScript object that wraps it.
  drevix_cancel_token* token() const { return token_.get(); }

 private:
  Napi::Value Cancel(const Napi::CallbackInfo& info) {
    drevix_cancel(token_.get());
    return info.Env().Undefined();
  }
  Napi::Value Cancelled(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), drevix_cancelled(token_.get()) != 0);
  }

  Token token_;
};

// update(options, onProgress, token): a Promise of {outcome, warnings}.
// Progress is told on the main thread, the latest of what came meanwhile.
class UpdateWorker : public Napi::AsyncProgressWorker<drevix_progress> {
 public:
  UpdateWorker(Napi::Env env, Napi::Function onProgress, Napi::Object token)
      : Napi::AsyncProgressWorker<drevix_progress>(env), deferred_(Napi::Promise::Deferred::New(env)) {
    if (!onProgress.IsEmpty()) progress_ = Napi::Persistent(onProgress);
    if (!token.IsEmpty()) {
      // The run uses the raw pointer on another thread, so this reference must stop the garbage
      // collector from taking the wrapper, and with it the token, before the worker is gone.
      tokenObject_ = Napi::Persistent(token);
      token_ = CancelToken::Unwrap(token)->token();
    }
  }

  Napi::Promise promise() const { return deferred_.Promise(); }

  // Update fills these in before Queue; afterwards Execute reads them on the worker thread. A 0 in
  // timeoutMs or minRate means the option was not given.
  std::string source, folder, key, state, cacert;
  bool dryRun = false, adopt = false;
  uint64_t timeoutMs = 0, minRate = 0;

  void Execute(const ExecutionProgress& progress) override {
    Result result(drevix_result_new());
    if (!result) {
      failure_ = {DREVIX_ERR_NO_MEMORY, "out of memory"};
      return;
    }
    drevix_update_options options;
    drevix_update_options_init(&options);
    // The options borrow these pointers from the worker's own strings, which stay unchanged for
    // the whole run.
    options.source = source.c_str();
    options.folder = folder.c_str();
    options.key_path = key.c_str();
    options.state_folder = state.c_str();
    options.ca_bundle = cacert.empty() ? nullptr : cacert.c_str();
    options.dry_run = dryRun;
    options.adopt = adopt;
    // Without a value the setting made by drevix_update_options_init stays in force.
    if (timeoutMs != 0) options.timeout_ms = timeoutMs;
    if (minRate != 0) options.min_bytes_per_second = minRate;
    options.cancel = token_;
    if (!progress_.IsEmpty()) {
      // A C function pointer cannot carry captures, so the ExecutionProgress travels through the
      // context pointer. It stays valid because drevix_update is called from within this Execute.
      options.progress = [](const drevix_progress* now, void* context) {
        static_cast<const ExecutionProgress*>(context)->Send(now, 1);
      };
      options.progress_context = const_cast<ExecutionProgress*>(&progress);
    }
    drevix_error code = drevix_update(&options, &outcome_, result.get());
    failure_ = failureOf(code, result.get());
    // The lines belong to the result, which is freed on return, so they are copied. OnOK hands
    // them on when the run succeeded.
    for (size_t i = 0; i < drevix_result_line_count(result.get()); ++i) {
      warnings_.emplace_back(drevix_result_line(result.get(), i));
    }
  }

  void OnProgress(const drevix_progress* now, size_t count) override {
    // napi may call this with no data waiting, and the caller may have passed no callback.
    if (now == nullptr || count == 0 || progress_.IsEmpty()) return;
    Napi::Env env = Env();
    Napi::Object told = Napi::Object::New(env);
    // JavaScript numbers are doubles, so byte counts are exact up to 2^53.
    told.Set("fetchedBytes", Napi::Number::New(env, static_cast<double>(now->fetched_bytes)));
    told.Set("plannedBytes", Napi::Number::New(env, static_cast<double>(now->planned_bytes)));
    told.Set("donePaths", Napi::Number::New(env, static_cast<double>(now->done_paths)));
    told.Set("totalPaths", Napi::Number::New(env, static_cast<double>(now->total_paths)));
    progress_.Call({told});
  }

  void OnOK() override {
    Napi::Env env = Env();
    if (failure_.code != DREVIX_OK) {
      deferred_.Reject(errorOf(env, failure_).Value());
      return;
    }
    Napi::Object done = Napi::Object::New(env);
    done.Set("outcome", Napi::String::New(env, drevix_update_outcome_name(outcome_)));
    Napi::Array warnings = Napi::Array::New(env, warnings_.size());
    for (size_t i = 0; i < warnings_.size(); ++i) warnings.Set(static_cast<uint32_t>(i), warnings_[i]);
    done.Set("warnings", warnings);
    deferred_.Resolve(done);
  }

  // An exception thrown in Execute, such as a failed allocation while copying warnings, ends here
  // instead of in OnOK, so the promise still settles.
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  Napi::Promise::Deferred deferred_;
  Napi::FunctionReference progress_;
  Napi::ObjectReference tokenObject_;  // keeps the token alive while the run uses it
  drevix_cancel_token* token_ = nullptr;
  drevix_update_outcome outcome_ = DREVIX_UPDATE_UPDATED;
  Failure failure_;
  std::vector<std::string> warnings_;
};

// Returns the option times scale, cut to a whole number, or 0 when it is undefined or null. With
// scale 1000 a timeout of 1.5 gives 1500.
uint64_t positiveOption(const Napi::Object& options, const char* name, double scale) {
  Napi::Value value = options.Get(name);
  if (value.IsUndefined() || value.IsNull()) return 0;
  if (!value.IsNumber()) throw Napi::TypeError::New(options.Env(), std::string(name) + " must be a number");
  double number = value.As<Napi::Number>().DoubleValue() * scale;
  // Written as a negated range so that NaN fails as well. The lower bound keeps 0 free to mean
  // "not given": a timeout of 0.0005 scales to 0.5 and is refused. The upper bound keeps the cast
  // to uint64_t in range.
  if (!(number >= 1 && number <= 1e15)) {
    throw Napi::RangeError::New(options.Env(), std::string(name) + " is out of range");
  }
  return static_cast<uint64_t>(number);
}

Napi::Value Update(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsObject()) throw Napi::TypeError::New(env, "update needs an options object");
  Napi::Object options = info[0].As<Napi::Object>();
  Napi::Function onProgress;
  if (info.Length() > 1 && info[1].IsFunction()) {
    onProgress = info[1].As<Napi::Function>();
  } else if (info.Length() > 1 && !info[1].IsUndefined() && !info[1].IsNull()) {
    throw Napi::TypeError::New(env, "onProgress must be a function");
  }
  Napi::Object token;
  if (info.Length() > 2 && info[2].IsObject()) token = info[2].As<Napi::Object>();
  auto* worker = new UpdateWorker(env, onProgress, token);
  try {
    worker->source = stringArgument(options.Get("source"), "source");
    worker->folder = stringArgument(options.Get("folder"), "folder");
    // Trust is never defaulted: the key and the state folder are named.
    worker->key = stringArgument(options.Get("key"), "key");
    worker->state = stringArgument(options.Get("state"), "state");
    // Undefined alone counts as absent; a null cacert throws the TypeError.
    if (Napi::Value cacert = options.Get("cacert"); !cacert.IsUndefined()) {
      worker->cacert = stringArgument(cacert, "cacert");
    }
    // Goes by JavaScript truthiness: a missing option is false, and a non-empty string such as
    // "no" is true.
    worker->dryRun = options.Get("dryRun").ToBoolean();
    worker->adopt = options.Get("adopt").ToBoolean();
    worker->timeoutMs = positiveOption(options, "timeout", 1000);
    worker->minRate = positiveOption(options, "minRate", 1);
  } catch (...) {
    // napi destroys a worker only once it has been queued, so one whose options were refused has
    // to be deleted here before the error goes on to JavaScript.
    delete worker;
    throw;
  }
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value ErrorName(const Napi::CallbackInfo& info) {
  if (!info[0].IsNumber()) throw Napi::TypeError::New(info.Env(), "code must be a number");
  return Napi::String::New(info.Env(), drevix_error_name(info[0].As<Napi::Number>().Int32Value()));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("apply", Napi::Function::New(env, Apply, "apply"));
  exports.Set("update", Napi::Function::New(env, Update, "update"));
  exports.Set("errorName", Napi::Function::New(env, ErrorName, "errorName"));
  exports.Set("CancelToken", CancelToken::Define(env));
  exports.Set("version", Napi::String::New(env, drevix_version()));
  // Tied by hand to DREVIX_ERR_CANCELLED, so a code added after that one needs a change here.
  exports.Set("lastCode", Napi::Number::New(env, DREVIX_ERR_CANCELLED));
  return exports;
}

}  // namespace

NODE_API_MODULE(drevix, Init)
