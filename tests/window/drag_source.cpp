// Another program dragging onto the window under test, as a file manager or an editor would: a
// small GTK window of its own offers a file or a text, and the pointer is moved for real through
// the X server's test extension, so the drop travels the full X drag-and-drop protocol.
//
//   window_drag_source file|text <path or text> <x> <y>
//
// A file is offered as a URI list and, as file managers do, as text too. x, y: the drop point in
// screen coordinates. Prints "accepted" or "refused" (the drop target's
// answer) and exits 0; exits 2 when the drag did not end in time.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  bool file = false;
  std::string value;
  int to_x = 0, to_y = 0;
  std::vector<std::pair<int, int>> path;  // pointer positions, one per step
  size_t step = 0;
  bool started = false;
  GdkDragContext* context = nullptr;  // the drag under way
};

// Steps of 40 ms at the drop point after which a target that has not taken the drag is left:
// 10 s, far above the time any target takes to answer.
constexpr size_t kLingerSteps = 250;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint,
                 gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (drag->file && info == 1) {
    gtk_selection_data_set_text(selection, drag->value.c_str(), -1);
  } else if (drag->file) {
    gchar* uri = g_filename_to_uri(drag->value.c_str(), nullptr, nullptr);
    gchar* uris[] = {uri, nullptr};
    gtk_selection_data_set_uris(selection, uris);
    g_free(uri);
  } else {
    gtk_selection_data_set_text(selection, drag->value.c_str(), -1);
  }
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data) {
  static_cast<Drag*>(data)->context = context;
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  std::puts(gdk_drag_drop_succeeded(context) ? "accepted" : "refused");
  std::fflush(stdout);
  gtk_main_quit();
}

void fake(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

// One pointer step every 40 ms: press on the source, pull past the drag threshold, travel to the
// drop point, linger there (moving by a pixel, so that the target keeps getting positions) until
// the target takes the drag, release. A release before the target has taken it would be a refusal
// however willing the target.
gboolean next_step(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  if (drag->step < drag->path.size()) {
    auto [x, y] = drag->path[drag->step];
    fake(display, x, y);
    if (drag->step == 0) {
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XFlush(display);
    }
    ++drag->step;
    return G_SOURCE_CONTINUE;
  }
  const bool taken = drag->context && gdk_drag_context_get_selected_action(drag->context) != 0;
  if (!taken && drag->step - drag->path.size() < kLingerSteps) {
    fake(display, drag->to_x + static_cast<int>(++drag->step % 2), drag->to_y);
    return G_SOURCE_CONTINUE;
  }
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  return G_SOURCE_REMOVE;
}

// Begins the drag once the pointer is seen on the source: a press before that could go elsewhere.
gboolean on_enter(GtkWidget*, GdkEvent*, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!drag->started) {
    drag->started = true;
    g_timeout_add(40, next_step, drag);
  }
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  const auto& start = static_cast<Drag*>(data)->path.front();
  fake(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), start.first, start.second);
  return FALSE;
}

gboolean give_up(gpointer) {
  std::puts("timeout");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // The end of this process, whatever state it is in; give_up comes first while the loop runs.
  alarm(60);
  gtk_init(&argc, &argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s file|text VALUE X Y\n", argv[0]);
    return 1;
  }
  Drag drag;
  drag.file = std::string(argv[1]) == "file";
  drag.value = argv[2];
  drag.to_x = std::atoi(argv[3]);
  drag.to_y = std::atoi(argv[4]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (drag.file) {
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_target_list_add_text_targets(targets, 1);
  } else {
    gtk_target_list_add_text_targets(targets, 0);
  }
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_set_target_list(box, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &drag);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), &drag);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);

  const int from_x = 60, from_y = 60;
  for (int i = 0; i <= 4; ++i) drag.path.emplace_back(from_x + 5 * i, from_y);
  const int travel = 25;
  for (int i = 1; i <= travel; ++i) {
    drag.path.emplace_back(from_x + 20 + (drag.to_x - from_x - 20) * i / travel,
                           from_y + (drag.to_y - from_y) * i / travel);
  }

  gtk_widget_add_events(box, GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_enter), &drag);
  // Once the window is on the screen, the pointer goes to the source; the drag begins when the
  // source sees it there (on_enter).
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &drag);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(30, give_up, nullptr);
  gtk_main();
  return 0;
}
