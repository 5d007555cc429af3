// Reads a test's window over AT-SPI from outside its process: finds the push button named
// argv[2] in the application of process argv[1], prints its frame in window coordinates
// ("x y width height") and presses it through its first action. Exits 1 when the button does not
// show up within ten seconds, 2 when the press fails.
#include <atspi/atspi.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

AtspiAccessible* findButton(AtspiAccessible* node, const std::string& name, int depth) {
    if (!node || depth > 32) return nullptr;
    if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
        char* n = atspi_accessible_get_name(node, nullptr);
        const bool match = n && name == n;
        g_free(n);
        if (match) return static_cast<AtspiAccessible*>(g_object_ref(node));
    }
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible* found = findButton(child, name, depth + 1);
        if (child) g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const int pid = std::atoi(argv[1]);
    const std::string name = argv[2];
    if (atspi_init() < 0) return 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const int apps = atspi_accessible_get_child_count(desktop, nullptr);
        for (int i = 0; i < apps; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
                if (AtspiAccessible* button = findButton(app, name, 0)) {
                    AtspiComponent* component = atspi_accessible_get_component_iface(button);
                    AtspiRect* r = component ? atspi_component_get_extents(
                                                   component, ATSPI_COORD_TYPE_WINDOW, nullptr)
                                             : nullptr;
                    if (r) std::printf("%d %d %d %d\n", r->x, r->y, r->width, r->height);
                    std::fflush(stdout);
                    AtspiAction* action = atspi_accessible_get_action_iface(button);
                    GError* error = nullptr;
                    const bool pressed = action && atspi_action_do_action(action, 0, &error);
                    if (error) {
                        std::fprintf(stderr, "%s\n", error->message);
                        g_error_free(error);
                    }
                    return pressed && r ? 0 : 2;
                }
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        usleep(100 * 1000);
    }
    return 1;
}
