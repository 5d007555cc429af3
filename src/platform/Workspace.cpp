#include "platform/Workspace.h"

#include <gio/gio.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace dudodozo::platform::workspace {

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::string name,
                                                          std::function<void()> block) {
    std::lock_guard lock(registry_->mutex);
    const Token token = registry_->next++;
    registry_->observers.emplace(
        token,
        std::pair{std::move(name), std::make_shared<std::function<void()>>(std::move(block))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(registry_->mutex);
    registry_->observers.erase(token);
}

void NotificationCenter::post(std::string_view name) {
    std::vector<Token> tokens;
    {
        std::lock_guard lock(registry_->mutex);
        for (const auto& [token, observer] : registry_->observers)
            if (observer.first == name) tokens.push_back(token);
    }
    std::weak_ptr<Registry> weak = registry_;
    for (const Token token : tokens) {
        MainQueue::shared().post([weak, token] {
            // Looked up again on the main thread: an observer removed meanwhile is not called.
            std::shared_ptr<std::function<void()>> block;
            if (auto registry = weak.lock()) {
                std::lock_guard lock(registry->mutex);
                auto it = registry->observers.find(token);
                if (it != registry->observers.end()) block = it->second.second;
            }
            if (block && *block) (*block)();
        });
    }
}

NotificationCenter& notificationCenter() {
    // Both live as long as the process: observers may be removed during exit.
    static NotificationCenter* center = new NotificationCenter();
    static LogindSleepSignals* follower = new LogindSleepSignals(*center);
    (void)follower;
    return *center;
}

// ---- logind ---------------------------------------------------------------------------------

namespace {
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
}  // namespace

struct LogindSleepSignals::State {
    enum class Phase { starting, following, idle };

    NotificationCenter& center;
    std::string address;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::starting;
    std::thread thread;

    State(NotificationCenter& c, std::string a) : center(c), address(std::move(a)) {}
    ~State() {
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void setPhase(Phase p) {
        {
            std::lock_guard lock(mutex);
            phase = p;
        }
        changed.notify_all();
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        static_cast<State*>(data)->center.post(start ? willSleepNotification : didWakeNotification);
    }

    void run() {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        gchar* busAddress = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM,
                                                                              cancellable, &error)
                                            : g_strdup(address.c_str());
        // A connection of our own: closing it never ends the process, and stopping cancels a
        // connect that hangs.
        GDBusConnection* connection = busAddress
                                          ? g_dbus_connection_new_for_address_sync(
                                                busAddress,
                                                static_cast<GDBusConnectionFlags>(
                                                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, cancellable, &error)
                                          : nullptr;
        g_free(busAddress);
        if (!connection) {
            if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                log::write(std::string("workspace sleep notifications unavailable: ") +
                           error->message);
            if (error) g_error_free(error);
            setPhase(Phase::idle);
            g_main_context_pop_thread_default(context);
            return;
        }
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::onSignal, this, nullptr);
        setPhase(Phase::following);
        g_main_loop_run(loop);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        // Let the connection's last callbacks run here, not on a context nobody iterates.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

LogindSleepSignals::LogindSleepSignals(NotificationCenter& center, std::string busAddress)
    : state_(std::make_unique<State>(center, std::move(busAddress))) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LogindSleepSignals::~LogindSleepSignals() {
    g_cancellable_cancel(state_->cancellable);
    // Quit from inside the loop, so that a quit before the loop has started is not lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    state_->thread.join();
}

bool LogindSleepSignals::waitUntilFollowing(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->phase != State::Phase::starting; });
    return state_->phase == State::Phase::following;
}

}  // namespace dudodozo::platform::workspace
