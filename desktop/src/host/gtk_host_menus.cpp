// Menus: the application menu above the web view and the menus the tray
// shows, their standard roles and their keyboard accelerators.

#include <cctype>

#include "desktop/src/host/gtk_host_impl.h"

namespace ostrel::desktop::host {
namespace {

// "Ctrl+Shift+N" as GTK writes it ("<Control><Shift>n").
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // The search starts at index 1, so a part is never empty. "Ctrl+Shift+N" is taken as "Ctrl",
    // "Shift" and "N" in three turns.
    const size_t plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    // Text left over means this part is a modifier; the last part is the key. A modifier not
    // listed here is dropped without an error.
    if (!text.empty()) {
      if (part == "Ctrl" || part == "CmdOrCtrl" || part == "Control") out += "<Control>";
      else if (part == "Shift") out += "<Shift>";
      else if (part == "Alt") out += "<Alt>";
      else if (part == "Super" || part == "Cmd") out += "<Super>";
      continue;
    }
    // GTK looks keys up by name, so these two signs are spelled out. Single letters become lower
    // case, "N" to "n", and longer names such as "F5" pass unchanged. The cast is needed because
    // tolower is undefined for negative char values.
    if (part == ",") out += "comma";
    else if (part == ".") out += "period";
    else if (part.size() == 1) out += static_cast<char>(std::tolower(static_cast<unsigned char>(part[0])));
    else out += std::string(part);
  }
  return out;
}

// What a role supplies when its menu item leaves the label or accelerator empty. Both fields point
// to string literals, so nothing here is owned.
struct RoleDefaults {
  const char* label;
  const char* accelerator;  // GTK's form; null for none
};

RoleDefaults role_defaults(MenuItem::Role role) {
  // Without a default case, the compiler can warn when a role is added but not handled. kNone
  // leaves the switch and gets an empty label and no accelerator.
  switch (role) {
    case MenuItem::Role::kNone: break;
    case MenuItem::Role::kAbout: return {"About Ostrel I/O", nullptr};
    case MenuItem::Role::kHide: return {"Hide", "<Control>h"};
    case MenuItem::Role::kUndo: return {"Undo", "<Control>z"};
    case MenuItem::Role::kRedo: return {"Redo", "<Control><Shift>z"};
    case MenuItem::Role::kCut: return {"Cut", "<Control>x"};
    case MenuItem::Role::kCopy: return {"Copy", "<Control>c"};
    case MenuItem::Role::kPaste: return {"Paste", "<Control>v"};
    case MenuItem::Role::kSelectAll: return {"Select All", "<Control>a"};
  }
  return {"", nullptr};
}

}  // namespace

void GtkHost::Impl::perform_role(MenuItem::Role role) {
  // Stays null unless the role is an editing command. Those go to the web view at the end, while
  // the other roles act on the window or do nothing, and return early.
  const char* command = nullptr;
  switch (role) {
    case MenuItem::Role::kNone: return;
    case MenuItem::Role::kAbout:
      // The arguments after the parent are pairs of property name and value, closed by a null that
      // must stay last.
      gtk_show_about_dialog(window != nullptr ? GTK_WINDOW(window) : nullptr, "program-name", "Ostrel I/O", "version",
                            options.version.c_str(), nullptr);
      return;
    case MenuItem::Role::kHide:
      if (window != nullptr) gtk_widget_hide(window);
      return;
    case MenuItem::Role::kUndo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuItem::Role::kRedo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuItem::Role::kCut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuItem::Role::kCopy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuItem::Role::kPaste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuItem::Role::kSelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
  }
  if (view != nullptr && command != nullptr) webkit_web_view_execute_editing_command(view, command);
}

// Calls itself for submenus and returns a menu that the caller must attach to a widget. A null
// accel_group builds the same entries without keyboard shortcuts.
GtkWidget* GtkHost::Impl::build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel_group) {
  GtkWidget* menu = gtk_menu_new();
  if (accel_group != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const MenuItem& item : items) {
    GtkWidget* entry = nullptr;
    if (item.kind == MenuItem::Kind::kSeparator) {
      entry = gtk_separator_menu_item_new();
    } else {
      const RoleDefaults defaults = role_defaults(item.role);
      // The item's own label wins. An item with role kCopy and an empty label shows "Copy";
      // without a role, an empty label stays empty.
      const std::string label = item.label.empty() && item.role != MenuItem::Role::kNone ? defaults.label : item.label;
      entry = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (item.kind == MenuItem::Kind::kSubmenu) {
        // Passes the same group down, so shortcuts of nested entries work in the same window. The
        // submenu's own entry gets neither an activation handler nor an accelerator.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children, accel_group));
      } else {
        // Holds copies of the id and role because the item list may be gone by the time the entry
        // is activated. `impl` is not owned and must outlive the entry.
        struct Activation {
          Impl* impl;
          std::string id;
          MenuItem::Role role;
        };
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* a = static_cast<Activation*>(data);
              // A role takes precedence: such an item never reaches the menu handler, even if it
              // has an id.
              if (a->role != MenuItem::Role::kNone) a->impl->perform_role(a->role);
              else a->impl->menu_activated(a->id);
            }),
            new Activation{this, item.id, item.role},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        // The item's accelerator is translated, for example "CmdOrCtrl+Q" to "<Control>q". A
        // role's default is already in GTK's form and is used as it stands.
        const std::string accelerator = !item.accelerator.empty() ? gtk_accelerator(item.accelerator)
                                        : defaults.accelerator != nullptr ? std::string(defaults.accelerator)
                                                                          : std::string();
        if (accel_group != nullptr && !accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods = GdkModifierType(0);
          gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
          // A key of 0 means the text could not be parsed, and the entry is left without a
          // shortcut. Otherwise the shortcut emits the same "activate" signal as a click.
          if (key != 0) gtk_widget_add_accelerator(entry, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Status GtkHost::set_app_menu(std::vector<MenuItem> menu) {
  // Capturing `menu` by reference is sound because sync() waits for the result before this
  // function returns.
  return impl_->sync([this, &menu]() -> Status {
    if (impl_->window == nullptr) return Fail("main window not found");
    // Everything is checked before the old bar is touched, so a refused menu leaves the current
    // one in place.
    for (const MenuItem& top : menu) {
      if (top.kind != MenuItem::Kind::kSubmenu) return Fail("application menu entries must be menus: " + top.label);
    }
    if (impl_->menu_bar != nullptr) gtk_widget_destroy(impl_->menu_bar);
    if (impl_->accel != nullptr) {
      // The window holds its own reference to the group, so it must be removed there as well as
      // released here. Otherwise the old shortcuts would stay attached beside the new ones.
      gtk_window_remove_accel_group(GTK_WINDOW(impl_->window), impl_->accel);
      g_object_unref(impl_->accel);
    }
    impl_->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(impl_->window), impl_->accel);
    impl_->menu_bar = gtk_menu_bar_new();
    for (const MenuItem& top : menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(top.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), impl_->build_menu(top.children, impl_->accel));
      gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu_bar), entry);
    }
    gtk_box_pack_start(GTK_BOX(impl_->box), impl_->menu_bar, FALSE, FALSE, 0);
    // Shows only the bar and its entries, so a window that is still hidden stays hidden.
    gtk_widget_show_all(impl_->menu_bar);
    return OkStatus();
  });
}

}  // namespace ostrel::desktop::host
