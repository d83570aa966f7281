// Markaway, the demo product: a small window that says it runs. Each start is recorded next to
// the program ("markaway-starts.log": process id and working folder), so that tests and the
// demo can see that the installer started it. Without a display, or with KV_MARKAWAY_HEADLESS
// set, it records its start and ends.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void RecordStart() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
  // Never through a symbolic link put in the record's place.
  int fd = open((dir + "/markaway-starts.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (FILE* f = fdopen(fd, "a")) {
    std::fprintf(f, "pid=%d cwd=%s\n", static_cast<int>(getpid()), cwd);
    std::fclose(f);
  } else {
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RecordStart();
  std::printf("%s %s is running\n", KV_DEMO_NAME, KV_DEMO_VERSION);
  std::fflush(stdout);
  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (std::getenv("KV_MARKAWAY_HEADLESS") || !display || !gtk_init_check(&argc, &argv)) return 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), KV_DEMO_NAME);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* label = gtk_label_new(KV_DEMO_NAME " " KV_DEMO_VERSION " is installed and running.");
  GtkWidget* close = gtk_button_new_with_label("Close");
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
