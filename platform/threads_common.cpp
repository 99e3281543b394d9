// platform::Thread, the same on both systems over StartThread, WaitThread and ReleaseThread.
#include <memory>
#include <new>
#include <utility>

#include "platform/threads.h"

namespace platform {
namespace {

uint32_t RunBody(void* argument) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  if (handle_ != 0) return false;
  auto* argument = new (std::nothrow) std::function<void()>(std::move(body));
  if (argument == nullptr) return false;
  handle_ = StartThread(RunBody, argument);
  if (handle_ == 0) delete argument;
  return handle_ != 0;
}

void Thread::Join() {
  if (handle_ == 0) return;
  WaitThread(handle_, kWaitForever);
  handle_ = 0;
}

void Thread::Detach() {
  if (handle_ == 0) return;
  ReleaseThread(handle_);
  handle_ = 0;
}

}  // namespace platform
