// SyncService: assembling model, router, faults and front end.
#include "SyncService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ClientHandlers.h"
#include "engine/OperationQueuePack.h"

namespace tesslet_sync_service {

namespace {

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened throws, and the
// exception leaves through start(); an empty file gives an empty string.
std::string readPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// model_ is declared before router_ in the class, so it is already constructed when the router
// receives it. Keep that declaration order.
SyncService::SyncService(SyncServiceOptions options)
    : options_(std::move(options)), router_(model_) {
  addClientRoutes(router_, model_);
}

SyncService::~SyncService() {
  // Runs while every member is still alive, because front-end threads may still be inside handle()
  // or holdUntilStopped(), using the mutex and the model.
  stop();
}

void SyncService::start() {
  // The push endpoint first: requests may arrive as soon as the front end
  // listens, and they reach it.
  if (!options_.pushCertFile.empty()) {
    push_ = std::make_unique<PushEndpoint>(
        [this](const std::function<void(ServiceModel&)>& use) {
          withModel([&](ServiceModel& model) {
            use(model);
            return 0;
          });
        },
        readPemFile(options_.pushCertFile), readPemFile(options_.pushKeyFile), options_.pushPort);
  }
  auto handler = [this](Request request) { return handle(std::move(request)); };
  auto hold = [this] { holdUntilStopped(); };
  if (options_.rawCapture) {
    frontEnd_ = makeRawFrontEnd(handler, hold);
  } else {
    frontEnd_ = makeHttpFrontEnd(handler, hold, options_.tlsCertFile, options_.tlsKeyFile);
  }
  port_ = frontEnd_->start(options_.port);
}

void SyncService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a waiter cannot test the flag, find it false and then miss the
    // notification. The lock is released before the front end stops, since its threads need it to
    // finish their requests.
    stopping_ = true;
  }
  // Must come before the front end stops: a thread held in holdUntilStopped() or in a reply delay
  // would otherwise keep it waiting.
  changed_.notify_all();
  if (frontEnd_) frontEnd_->stop();
  if (push_) push_->stop();
}

std::string SyncService::baseUrl() const {
  const bool tls = !options_.tlsCertFile.empty() && !options_.rawCapture;
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string SyncService::pushBaseUrl() const {
  return push_ ? push_->baseUrl() : std::string();
}

void SyncService::addUser(const std::string& kind, const std::string& secret,
                          const std::string& userUuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.addUser(kind, secret, userUuid);
}

void SyncService::setAppendObserver(AppendObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After the swap the old observer sits in the parameter, which outlives the lock, so whatever it
  // captured is destroyed with the mutex free.
  std::swap(appendObserver_, observer);
}

void SyncService::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.replyDelayMs = static_cast<int>(delay.count());
}

void SyncService::setFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.fault = fault;
}

void SyncService::setRedirectLocation(const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.redirectLocation = location;
}

void SyncService::setExtraReplyHeaders(const HeaderList& headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.extraReplyHeaders = headers;
}

std::vector<Request> SyncService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t SyncService::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool SyncService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is tested before waiting, so requests that came earlier satisfy it at once. Stopping
  // the service wakes this wait but does not end it.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<CreateRequestBody> SyncService::lastCreateRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the newest request back. The first match decides: if its frame is unreadable the
  // result is none, not an older request.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    std::string workspace;
    std::string path;
    if (!Router::splitTarget(it->target, workspace, path) || path != "clients/create") continue;
    std::string why;
    const auto frame = readFrame(it->body, why);
    if (!frame) return std::nullopt;
    return readCreateRequest(frame->body, why);
  }
  return std::nullopt;
}

void SyncService::pushAppend(const AppendEvent& event) {
  PushUnit unit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!model_.holds(event.workspace, event.key)) return;  // deleted meanwhile
    const tesslet::OperationQueuePack held =
        tesslet::OperationQueuePack::unpack(model_.serverPushUnit(event.workspace, event.key));
    unit.uuid = event.uuid.getBytes();
    unit.type = held.getType();
    unit.epoch = held.getEpoch();
    unit.lamport = held.getCheckPoint().getLamport();
  }
  push_->pushToOthers(event.workspace, event.clientNum, {unit});
}

Reply SyncService::handle(Request request) {
  Reply reply;
  std::vector<AppendEvent> appended;
  AppendObserver observer;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request.arrival = std::chrono::steady_clock::now();
    reply = router_.route(request, faults_);
    for (const auto& header : faults_.extraReplyHeaders) reply.headers.push_back(header);
    requests_.push_back(std::move(request));
    appended = model_.takeAppendEvents();
    observer = appendObserver_;
    delay = std::chrono::milliseconds(faults_.replyDelayMs);
  }
  changed_.notify_all();
  if (push_ && options_.pushOnAppend) {
    for (const AppendEvent& event : appended) pushAppend(event);
  }
  if (observer) {
    for (const AppendEvent& event : appended) observer(event);
  }
  if (delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, delay, [&] { return stopping_; });
  }
  bool typed = false;
  for (const auto& header : reply.headers) typed = typed || header.first == "Content-Type";
  if (!typed) reply.headers.emplace_back("Content-Type", "application/tesslet");
  return reply;
}

void SyncService::holdUntilStopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Each handled request also notifies changed_, so the flag has to be tested again on every
  // wake-up.
  changed_.wait(lock, [&] { return stopping_; });
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zero-initialised port asks the kernel to pick a free one; getsockname then writes the
  // choice back into address, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tesslet_sync_service

// cpp-httplib comes as Debian's compiled library, built without
// ThreadSanitizer: its own memory traffic between its worker threads is
// invisible to the sanitizer, which then reports races inside it that no
// code of ours takes part in. A program that links the service (the client
// suite, the service program) ignores what that one library's calls do;
// everything else stays checked. Only a ThreadSanitizer run calls this.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
