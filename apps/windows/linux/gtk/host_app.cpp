/*
 * Runs the main window and tray on GTK's main thread and lets other threads work with them. Run
 * builds window, view, instance server and tray, then stays in the GTK loop until an exit ends it.
 * Other threads queue work onto that loop, with or without waiting for an answer, and numbered
 * requests end in HandleMessage, which changes window, tray and exit state. File dialogs,
 * clipboard and link opening block until the main thread has done its part, so they must be called
 * from another thread. Quitting goes through a worker that stops the core and reports back.
 */
#include "apps/windows/linux/gtk/host_app.h"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "apps/windows/envelope.h"
#include "apps/windows/host/tray_model.h"

namespace zarvo::desktophost {

namespace fs = std::filesystem;

namespace {

struct Posted {
  HostApp* app;
  uint32_t id;
  uintptr_t wparam;
  intptr_t lparam;
};

gboolean RunPosted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->app->HandleMessage(p->id, p->wparam, p->lparam);
  return G_SOURCE_REMOVE;
}

gboolean RunJob(gpointer data) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
  return G_SOURCE_REMOVE;
}

// The indicator without the GtkStatusIcon stand-in its class makes when no
// StatusNotifierWatcher is there: without a watcher the item is simply not
// added (closing the window then quits), and the stand-in's timer was seen
// to crash inside the library.
GType NoFallbackIndicatorType() {
  static gsize type = 0;
  // One caller registers the type while others wait for g_once_init_leave; a second registration
  // under the same name would fail.
  if (g_once_init_enter(&type)) {
    // The subclass adds no fields, hence the parent's sizes; its class initialiser runs on a copy
    // of the parent's class table and swaps just the two fallback hooks.
    GType t = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "ZarvoIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
          auto* k = static_cast<AppIndicatorClass*>(klass);
          k->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
          k->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
        },
        sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return static_cast<GType>(type);
}

// A GUID's worth of randomness for a generated file name.
std::array<uint8_t, 16> RandomId() {
  std::array<uint8_t, 16> id{};
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(reinterpret_cast<char*>(id.data()), id.size());
  // A short read sets the stream's fail state as a failed open does, so an id that was filled in
  // part is not returned.
  if (!in) throw desktop::HostError("BACKGROUND_SAVE_FAILED");
  return id;
}

// Logical to device pixels: 1920x1080 at scale 2 becomes 3840x2160. The origin is scaled as well,
// and PlaceWindow divides by the same scale before it calls GTK.
std::optional<Rect> ToRect(const GdkRectangle& r, int scale) {
  return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

// The window operations of the UI, on the GTK window.
class GtkWindowOps final : public WindowOps {
 public:
  explicit GtkWindowOps(HostApp& app) : app_(app) {}
  bool Exists() override { return app_.window_ready_.load(); }
  // The answer is read from what HandleMessage returns for kWindowOperation; no answer within 1500
  // ms counts as not maximized.
  bool Maximized() override {
    std::optional<intptr_t> r = app_.SendToMain(msg::kWindowOperation, 0, 0, std::chrono::milliseconds(1500));
    return r && *r != 0;
  }
  std::optional<bool> Send(Op op, std::chrono::milliseconds timeout) override {
    auto r = app_.SendToMain(msg::kWindowOperation, static_cast<uintptr_t>(op), 0, timeout);
    if (!r) return std::nullopt;
    return *r != 0;
  }
  void Post(Op op) override { app_.PostToMain(msg::kWindowOperation, static_cast<uintptr_t>(op), 0); }

 private:
  HostApp& app_;
};

HostApp::HostApp(desktop::HostSystem& sys, StartupLogFile& log, ActivationLinkQueue& links, InstancePaths instance)
    : sys_(sys), log_(log), links_(links), instance_paths_(std::move(instance)), folders_(sys) {
  // Built in order of need: the client takes the transport, the handover takes client and starter,
  // the router takes the handover, and the dispatcher takes the router. These steps dereference
  // pointers set above them, so moving one up would dereference null.
  transport_ = desktop::NewLocalCoreTransport();
  client_ = std::make_unique<desktop::CoreClient>(sys_, *transport_, log_, core_exiting_);
  starter_ = desktop::NewElevatedStarter();
  handover_ = std::make_unique<desktop::ElevatedHandover>(*client_, sys_, *starter_);
  router_ = std::make_unique<desktop::CoreRouter>(*client_, sys_, *handover_, core_exiting_);
  updates_ = desktop::NewUpdatePlatform();
  dispatcher_ = std::make_unique<desktop::Dispatcher>(sys_, *router_, shell_, *updates_, automatic_installs_);
  codec_ = NewSystemImageCodec();
  backgrounds_ = std::make_unique<BackgroundStore>(BackgroundStore::Options{
      [this] { return dispatcher_->ConfigDirectory() / "appearance"; }, codec_.get(), RandomId,
      [this] { return ChooseImage(); }, kNativePathStyle});
  ops_ = std::make_unique<GtkWindowOps>(*this);
  app_folder_ = sys_.ExecutablePath().parent_path();
}

HostApp::~HostApp() = default;

void HostApp::PostToMain(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  // An idle source can be added from any thread. G_PRIORITY_DEFAULT puts it level with ordinary
  // events instead of behind redrawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new Posted{this, id, wparam, lparam}, nullptr);
}

void HostApp::RunOnMain(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunJob, new std::function<void()>(std::move(job)), nullptr);
}

// Queues the message and waits for HandleMessage's result. From the main thread it would use up
// the whole timeout, since the loop that runs the job is the one being held. After a timeout the
// message is still handled later, so anything lparam points to has to live until then.
std::optional<intptr_t> HostApp::SendToMain(uint32_t id, uintptr_t wparam, intptr_t lparam,
                                            std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<intptr_t> result;
  };
  // Shared by caller and job: after a timeout the caller leaves, and the late job still writes its
  // result into a live slot.
  auto slot = std::make_shared<Slot>();
  RunOnMain([this, slot, id, wparam, lparam] {
    intptr_t r = HandleMessage(id, wparam, lparam);
    std::lock_guard lock(slot->mu);
    slot->result = r;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); });
  return slot->result;
}

// The job may return before the work is finished, as the file dialog does; the caller goes on when
// done is called, not when the job ends. There is no timeout, so a job that drops done, or a call
// from the main thread, would wait for good. In return, jobs may capture the caller's locals by
// reference.
void HostApp::RunOnMainAndWait(const std::function<void(std::function<void()> done)>& job) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  RunOnMain([job, slot] {
    job([slot] {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->cv.notify_all();
    });
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
}

uint32_t HostApp::Run() {
  log_.Write("begin", LogLevel::kInfo, true);
  log_.Write("gtk initialized", LogLevel::kInfo);
  CreateWindow();
  CreateView();
  log_.Write("settings ready", LogLevel::kInfo);
  PlaceWindow();
  // Set once window and placement are complete, as GtkWindowOps::Exists and
  // GtkJobPost::WindowExists answer from this flag.
  window_ready_ = true;
  // The instance socket is served once the main window exists.
  server_ = std::make_unique<InstanceServer>(
      instance_paths_,
      [this](const frames::Request& r) -> uint32_t {
        // Reached from the fd watch below, which runs inside the GTK loop, so HandleMessage can be
        // entered directly. lparam carries the Request's address, which a case may use during the
        // call but not keep.
        return static_cast<uint32_t>(HandleMessage(r.message, 0, reinterpret_cast<intptr_t>(&r)));
      },
      InstanceServer::Watch{[this](int fd) {
                              g_unix_fd_add(fd, G_IO_IN, [](int fd, GIOCondition, gpointer self) -> gboolean {
                                return static_cast<HostApp*>(self)->server_->OnReadable(fd) ? G_SOURCE_CONTINUE
                                                                                             : G_SOURCE_REMOVE;
                              }, this);
                            },
                            [](int) {}});
  CreateTray();
  log_.Write("starting UI", LogLevel::kInfo);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_main();
  log_.Write("UI returned", LogLevel::kInfo);
  // The main window's end: later requests find no window, waiting ones are
  // answered.
  window_ready_ = false;
  editor_.Destroy();
  portal_.Destroy();
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  return 0;
}

void HostApp::CreateWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Zarvo");
  // The page draws its own caption and window buttons.
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_icon_from_file(window_, (app_folder_ / "zarvo-tray-b.png").c_str(), nullptr);
  // TRUE stops GTK's default, which would destroy the window even when OnClosing merely hides it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<HostApp*>(self)->OnClosing();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<HostApp*>(self)->SetVisible(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<HostApp*>(self)->SetVisible(false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* app = static_cast<HostApp*>(self);
                     app->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     // Minimising need not unmap the window, so it is tracked here beside map and
                     // unmap; SetVisible ignores repeats.
                     if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
                       app->SetVisible((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0);
                     return FALSE;
                   }),
                   this);
}

// Three signals lead here, and several can report one change. Comparing first means
// EmitWindowRestored runs once per change from hidden to visible, and not on hiding.
void HostApp::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (visible) EmitWindowRestored();
}

void HostApp::PlaceWindow() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int px = 0, py = 0;
  if (pointer) {
    // The window opens on the monitor under the pointer, else the primary one, else the first.
    // With no display or monitor, full and work stay empty and scale stays 1, and InitialPlacement
    // gets those empty values.
    gdk_device_get_position(pointer, nullptr, &px, &py);
    monitor = gdk_display_get_monitor_at_point(display, px, py);
  }
  if (!monitor && display) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  std::optional<Rect> full, work;
  int scale = 1;
  if (monitor) {
    scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    GdkRectangle g, w;
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &w);
    full = ToRect(g, scale);
    work = ToRect(w, scale);
  }
  // Sizes are worked out in device pixels and handed to GTK divided by the scale: scale 2 gives
  // 192 dpi, and a width of 1600 is set as 800.
  dpi_ = 96 * scale;
  Placement p = InitialPlacement(full, work);
  Size min = MinimumSize(dpi_, work);
  GdkGeometry hints{};
  hints.min_width = min.width / scale;
  hints.min_height = min.height / scale;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window_, p.rect.width / scale, p.rect.height / scale);
  if (p.moved) gtk_window_move(window_, p.rect.x / scale, p.rect.y / scale);
  if (p.maximize) gtk_window_maximize(window_);
}

void HostApp::ShowMainWindow() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// kClose leaves the loop at once, kQuit stops the core first through BeginExit, and kHide leaves
// the process running with the window out of sight.
void HostApp::OnClosing() {
  switch (OnMainWindowClosing(exiting_, tray_added_)) {
    case CloseAction::kClose:
      gtk_main_quit();
      break;
    case CloseAction::kQuit:
      BeginExit();
      break;
    case CloseAction::kHide:
      gtk_widget_hide(GTK_WIDGET(window_));
      break;
  }
}

void HostApp::BeginExit() {
  // exchange lets the first caller through and turns later ones away until a failed exit clears
  // the flag. The menu is rebuilt at once to show the exiting state.
  if (exit_in_progress_.exchange(true)) return;
  RebuildTrayMenu();
  try {
    // Stopping the core can take time and must not hold the GTK loop, so it runs on its own
    // thread; the outcome returns as kExitResult because widgets and exiting_ are handled on the
    // main thread. The catch covers a thread that cannot be started: without the reset, no later
    // quit would get past the exchange.
    std::thread([this] {
      bool stopped = router_->StopCoreForExit();
      PostToMain(msg::kExitResult, stopped ? 1 : 0, 0);
    }).detach();
  } catch (...) {
    exit_in_progress_ = false;
    RebuildTrayMenu();
  }
}

intptr_t HostApp::HandleMessage(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  switch (id) {
    case msg::kActivationPing:
      // A second start pings before it hands over and exits: the window it
      // would bring to the front on Windows is raised here.
      RunOnMain([this] { ShowMainWindow(); });
      return frames::kHandOverTag;
    case msg::kHandOver: {
      auto link = frames::HandOverLink(*reinterpret_cast<const frames::Request*>(lparam));
      // 1 tells the sender that the link was read from the frame and queued; a frame without a
      // link or a refused link gives 0.
      return link && links_.Enqueue(*link) ? 1 : 0;
    }
    case msg::kQuitRequest:
      BeginExit();
      return 0;
    case msg::kTrayCommands:
      if (static_cast<uint32_t>(wparam) != tray_bits_) {
        tray_bits_ = static_cast<uint32_t>(wparam);
        RebuildTrayMenu();
      }
      return 0;
    case msg::kTrayCommandDone:
      // Clears what OnTrayItem set, so tray commands are accepted again; a nonzero wparam also
      // raises the window.
      if (pending_) {
        pending_ = false;
        RebuildTrayMenu();
      }
      if (wparam) ShowMainWindow();
      return 0;
    case msg::kTrayState: {
      dark_ = wparam != 0;  // the desktop draws the menu: no effect here
      bool b = lparam != 0;
      if (b != icon_b_ && indicator_) {
        icon_b_ = b;
        app_indicator_set_icon_full(indicator_, b ? "zarvo-tray-b" : "zarvo-tray-a", "Zarvo");
      }
      return 0;
    }
    case webwindows::kEditorJobMessage:
    case webwindows::kEditorJobTimeoutMessage: {
      // GtkJobPost::Post allocated this shared_ptr; wrapping it first frees it after either
      // handler. A message with one of these ids posted any other way would need the same
      // allocation.
      std::unique_ptr<std::shared_ptr<webwindows::Job>> job(reinterpret_cast<std::shared_ptr<webwindows::Job>*>(lparam));
      if (id == webwindows::kEditorJobMessage) editor_.HandleJob(*job);
      else editor_.HandleTimeout(*job);
      return 0;
    }
    case webwindows::kPortalJobMessage: {
      std::unique_ptr<std::shared_ptr<webwindows::Job>> job(reinterpret_cast<std::shared_ptr<webwindows::Job>*>(lparam));
      portal_.HandleJob(**job);
      return 0;
    }
    case msg::kTrayConnected:
      tray_added_ = wparam != 0;
      return 0;
    case msg::kExitResult:
      if (wparam) {
        exiting_ = true;
        gtk_main_quit();
        return 0;
      }
      // The core was not stopped, so the app stays up and quitting can be tried again. While
      // automatic installs run, neither window nor warning is shown.
      exit_in_progress_ = false;
      RebuildTrayMenu();
      if (automatic_installs_.load() > 0) return 0;
      ShowMainWindow();
      {
        // Shown without gtk_dialog_run, so HandleMessage returns at once and the response signal
        // destroys the box. The text goes through %s so that it is not read as a format.
        GtkWidget* box = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                                "未能完成退出清理，请稍后重试。");
        gtk_window_set_title(GTK_WINDOW(box), "Zarvo");
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
      }
      return 0;
    case msg::kWindowOperation:
      switch (wparam) {
        case WindowOps::kMinimize:
          gtk_window_iconify(window_);
          break;
        case WindowOps::kMaximizeOrRestore:
          // maximized_ is flipped by hand because the window-state event comes later, while the
          // value returned below must already tell the new state.
          if (maximized_) {
            gtk_window_unmaximize(window_);
            maximized_ = false;
          } else {
            gtk_window_maximize(window_);
            maximized_ = true;
          }
          break;
        case WindowOps::kClose:
          OnClosing();
          break;
        case WindowOps::kDrag: {
          GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
          GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
          int x = 0, y = 0;
          if (pointer) {
            gdk_device_get_position(pointer, nullptr, &x, &y);
            // The request arrives without its mouse event, so the pointer's present position,
            // button 1 and GDK_CURRENT_TIME take the place of the event's data.
            gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
          }
          break;
        }
        default:
          break;
      }
      return maximized_ ? 1 : 0;
    default:
      return 0;
  }
}

// ---- tray ----

void HostApp::CreateTray() {
  // The session bus is connected before the indicator and its menu export
  // ask for it: their own asynchronous requests then find it ready and
  // complete in the order they were made (connecting in parallel, the two
  // could finish in either order, and the item sometimes never registered).
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = APP_INDICATOR(g_object_new(NoFallbackIndicatorType(), "id", "zarvo", "category", "ApplicationStatus",
                                          "icon-name", "zarvo-tray-a", nullptr));
  app_indicator_set_icon_theme_path(indicator_, app_folder_.c_str());
  app_indicator_set_title(indicator_, "Zarvo");
  // Added means: a StatusNotifierWatcher took the item. Connecting later
  // counts as the shell's TaskbarCreated.
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     static_cast<HostApp*>(self)->HandleMessage(msg::kTrayConnected, connected ? 1 : 0, 0);
                   }),
                   this);
  RebuildTrayMenu();
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// The menu is made once and its items changed in place: replacing an
// indicator's menu while its D-Bus export still refers to the old one is
// not safe.
void HostApp::RebuildTrayMenu() {
  if (!indicator_) return;
  TrayMenuModel model = BuildTrayMenuModel(tray_bits_, pending_, exit_in_progress_.load());
  if (!menu_) {
    menu_ = gtk_menu_new();
    for (size_t i = 0; i < model.size(); ++i) {
      const TrayMenuItem& item = model[i];
      GtkWidget* w;
      if (item.separator) {
        w = gtk_separator_menu_item_new();
      } else {
        // Items are matched by index from here on, so the model must keep its length and order
        // between calls. Positions 3, 4, 5 and 7 become check items for good; for the others,
        // item.checked has no effect.
        bool checkable = i == 3 || i == 4 || i == 5 || i == 7;
        w = checkable ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* app = static_cast<HostApp*>(self);
                           // Setting a check item's state below also emits activate; without this
                           // test, a refresh would act like a user's click.
                           if (app->updating_menu_) return;
                           app->OnTrayItem(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "zarvo-id")));
                           app->RebuildTrayMenu();  // a click toggles a check item: the bits decide
                         }),
                         this);
      }
      tray_items_[i] = w;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, tray_items_[0]);
  }
  updating_menu_ = true;
  for (size_t i = 0; i < model.size(); ++i) {
    const TrayMenuItem& item = model[i];
    if (item.separator) continue;
    GtkWidget* w = tray_items_[i];
    g_object_set_data(G_OBJECT(w), "zarvo-id", GINT_TO_POINTER(item.id));
    std::string text(item.text);
    // Labels and states are written where they differ, so a refresh that changes nothing causes no
    // menu traffic on the bus.
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), text.c_str()) != 0)
      gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
    if (gtk_widget_get_sensitive(w) != item.enabled) gtk_widget_set_sensitive(w, item.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != item.checked)
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
  }
  updating_menu_ = false;
}

void HostApp::OnTrayItem(int id) {
  if (id == kTrayShowId) return ShowMainWindow();
  if (id == kTrayQuitId) return BeginExit();
  auto command = TrayCommandFor(id);
  // Show and quit are taken above even while a command is pending; other commands are dropped, not
  // queued, until kTrayCommandDone arrives.
  if (!command || pending_ || exit_in_progress_.load()) return;
  // A command is pending only when the event was raised.
  if (EmitTrayCommand(*command)) {
    pending_ = true;
    RebuildTrayMenu();
  }
}

// ---- the shell ----

namespace {

struct DialogSpec {
  const char* title;
  bool save;
  bool owned;
  std::vector<std::pair<const char*, std::vector<const char*>>> filters;
};

DialogSpec SpecFor(desktop::DesktopShell::Dialog d) {
  using D = desktop::DesktopShell::Dialog;
  switch (d) {
    case D::kPickSubscription:
      return {"导入 Zarvo 订阅配置", false, false,
              {{"订阅配置", {"*.yaml", "*.yml", "*.json", "*.txt"}}, {"全部文件", {"*"}}}};
    case D::kPickScript:
      return {"选择分流脚本", false, false, {{"JavaScript", {"*.js", "*.txt"}}, {"全部文件", {"*"}}}};
    case D::kExportBackup:
      return {"导出 Zarvo 配置", true, true, {{"Zarvo 配置", {"*.zarvo"}}}};
    case D::kImportBackup:
      return {"导入 Zarvo 配置", false, true, {{"Zarvo 配置", {"*.zarvo"}}}};
  }
  return {};
}

// Blocks the calling thread until the dialog is answered; an empty result covers cancelling,
// closing, and a choice without a file name.
std::optional<fs::path> RunChooser(HostApp& app, const DialogSpec& spec) {
  std::optional<fs::path> chosen;
  app.RunOnMainAndWait([&](std::function<void()> done) {
    GtkWidget* d = gtk_file_chooser_dialog_new(spec.title, spec.owned ? app.Window() : nullptr,
                                               spec.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                               "取消", GTK_RESPONSE_CANCEL, spec.save ? "保存" : "打开",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_local_only(fc, TRUE);
    for (const auto& [name, patterns] : spec.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name);
      for (const char* p : patterns) gtk_file_filter_add_pattern(f, p);
      gtk_file_chooser_add_filter(fc, f);
    }
    if (spec.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      gtk_file_chooser_set_current_name(fc, "config.zarvo");
    }
    struct Ctx {
      std::optional<fs::path>* chosen;
      std::function<void()> done;
      bool save;
    };
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                            auto* ctx = static_cast<Ctx*>(data);
                            if (response == GTK_RESPONSE_ACCEPT) {
                              gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                              if (name) {
                                // When saving, a bare name gets the ending: config becomes
                                // config.zarvo, while config.bak is kept as typed.
                                fs::path p(name);
                                // The default extension of the save dialog.
                                if (ctx->save && !p.has_extension()) p += ".zarvo";
                                *ctx->chosen = p;
                              }
                              g_free(name);
                            }
                            gtk_widget_destroy(GTK_WIDGET(dialog));
                            // Comes last: it releases the caller, whose local ctx->chosen points
                            // at. ctx itself is still there, as the running signal keeps its
                            // closure alive past the destroy above.
                            ctx->done();
                          }),
                          new Ctx{&chosen, std::move(done), spec.save},
                          +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(d);
  });
  return chosen;
}

}  // namespace

std::optional<fs::path> HostApp::ChooseImage() {
  return RunChooser(*this, {"选择 Zarvo 背景图片", false, true, {{"PNG / JPEG 图片", {"*.png", "*.jpg", "*.jpeg"}}}});
}

std::optional<fs::path> GtkShell::ChooseFile(Dialog dialog) { return RunChooser(app_, SpecFor(dialog)); }

desktop::DesktopShell::Copy GtkShell::CopyText(std::string_view text) {
  Copy result = Copy::kNoWindow;
  std::string copy(text);
  app_.RunOnMainAndWait([&](std::function<void()> done) {
    if (app_.Window()) {
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(c, copy.data(), static_cast<gint>(copy.size()));
      // Asks a clipboard manager to keep the text after this process ends.
      gtk_clipboard_store(c);
      result = Copy::kCopied;
    }
    done();
  });
  return result;
}

bool GtkShell::OpenUrl(std::string_view url) {
  bool ok = false;
  std::string u(url);
  app_.RunOnMainAndWait([&](std::function<void()> done) {
    ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, nullptr);
    done();
  });
  return ok;
}

bool GtkShell::OpenFolder(const fs::path& folder) {
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return false;
  bool ok = OpenUrl(uri);
  g_free(uri);
  return ok;
}

std::string GtkShell::InvokeEditor(std::string_view method, std::string_view params) {
  // Whatever the helper posts through JobPost comes back on the main thread in HandleMessage's job
  // cases.
  return webwindows::InvokeEditorJob(app_.JobPost(), method, params);
}

bool GtkJobPost::WindowExists() { return app_.window_ready_.load(); }

bool GtkJobPost::Post(uint32_t message, std::shared_ptr<webwindows::Job> job) {
  // The extra heap shared_ptr carries one reference through the integer lparam; HandleMessage
  // deletes it. True means queued, as adding an idle source reports no failure.
  app_.PostToMain(message, 0, reinterpret_cast<intptr_t>(new std::shared_ptr<webwindows::Job>(std::move(job))));
  return true;
}

std::string GtkShell::InvokePortal(std::string_view method, std::string_view params) {
  return webwindows::InvokePortalJob(app_.JobPost(), method, params);
}

std::string GtkShell::WindowOperation(std::string_view method) { return HandleWindowOperation(method, app_.Ops()); }

std::string GtkShell::PollActivationLinks() { return app_.Links().Poll(); }

std::string GtkShell::Background(std::string_view method, std::string_view params) {
  return app_.Backgrounds().Invoke(method, params);
}

}  // namespace zarvo::desktophost
