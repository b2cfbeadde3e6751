// A client's request to map its window: decided on the server as it is, then where a new window goes and how it
// is taken in.
#include "config/rules.hpp"
#include "core/window_manager.hpp"
#include "logging.hpp"
#include "x11/wm_requests.hpp"

#include <xcb/xcb.h>

#include <algorithm>

namespace vop {
namespace {
constexpr const char* kTarget = "vop::x11::events";
}

XResult<void> WindowManager::handle_map_request(const void* event) {
    auto* ev = static_cast<const xcb_map_request_event_t*>(event);
    const Window w = ev->window;
    // The client has said more about the window since (unmapped, destroyed or mapped it again): its later word
    // decides, this request is stale. A client mapping and unmapping as fast as it can makes millions of them:
    // they are counted, not logged one by one. A move decides nothing by itself (where the window ends up is
    // looked at under the grab): put back on the root, a window its client mapped is still to be mapped.
    constexpr unsigned kLaterWord = news::kMapRequest | news::kUnmap | news::kDestroy;
    if (connection->events.has_pending(w, kLaterWord)) return superseded();
    log::debug(kTarget, "MapRequest for window {}", w);
    // vop's own windows (frames, the check window) are never managed, whoever maps them.
    if (connection->created_here(w)) {
        log::debug(kTarget, "Window {} is one of vop's own, ignoring its MapRequest", w);
        return {};
    }
    auto said_more = [&] {
        if (!connection->events.has_pending(w, kLaterWord)) return false;
        log::debug(kTarget, "MapRequest for window {} is superseded by its client's later requests", w);
        return true;
    };
    // Decided only once all the server sent before is read: a backlog is not read under the grab.
    if (!connection->catch_up()) return defer();
    if (said_more()) return {};
    // Its properties say nothing about its life: they are read first, so that the grab is short.
    const bool dock = connection->should_ignore(w);
    const bool managed = windows.count(w) > 0;
    const std::optional<Placement> placement = dock || managed ? std::nullopt : std::optional(placement_of(w));
    // Looked at under the grab, the window and what its client did to it are as they are; what vop sends before
    // letting go takes effect before anything the client sends next.
    ServerGrab grab(*connection);
    auto place = x11::look_at(*connection, w);
    if (!place) return place.take_error();
    if (said_more()) return {};
    if (!*place || (*place)->parent != connection->root || (*place)->override_redirect) {
        log::debug(kTarget, "Window {} is gone, no longer a child of the root or maps itself, ignoring its MapRequest", w);
        return {};
    }
    if (dock) {
        log::info(kTarget, "Window {} is dock/desktop, mapping without managing", w);
        // Known as a dock from here on, it joins the windows vop stacks, under any menu open; a desktop
        // window goes under the rest of them.
        auto reserves = follow_dock(w);
        if (!reserves) return reserves.take_error();
        VOP_TRY(connection->is_desktop(w) ? stack_desktop(w) : stack_new(w));
        VOP_TRY(connection->map_window(w));
        if (*reserves) VOP_TRY(apply_layout());
        return connection->flush();
    }
    if (auto it = windows.find(w); it != windows.end()) {
        // A window of a workspace no monitor shows stays unmapped until its workspace is shown.
        if (!is_shown(it->second.workspace)) return {};
        VOP_TRY(connection->map_window(w));
        return connection->flush();
    }
    auto focus = take_in(w, *placement);
    if (!focus) return focus.take_error();
    // The focus follows once other clients may go on: it decides nothing about any window's life or place.
    grab.release();
    return give_focus(*focus);
}

XResult<void> WindowManager::give_focus(const std::optional<FocusLeft>& focus) {
    if (!focus) return connection->flush();
    VOP_TRY(focus_or_warp(focus->window, focus->warp));
    return connection->flush();
}

WindowManager::Placement WindowManager::placement_of(Window w) {
    RuleActions rule = check_rules(w);
    const uint64_t n = rule.workspace.value_or(current_workspace + 1);
    Placement p;
    p.workspace = n == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(n - 1, kWorkspaceCount - 1));
    p.floating = rule.floating ? *rule.floating : connection->should_float(w);
    // A window that maps already saying it is fullscreen asks for it, as the request would.
    p.fullscreen = asks_fullscreen(w);
    if (!rule.workspace && fullscreen_on(p.workspace)) {
        // A dialog of a fullscreen window on another monitor would open unseen under this one's fullscreen
        // window: it opens where its owner is, over it, and the focus goes along.
        const auto owner = fullscreen_owner(first_managed_owner(w, connection->get_transient_for(w)));
        const size_t home = owner ? windows.at(*owner).workspace : p.workspace;
        if (home != p.workspace && is_shown(home)) {
            p.workspace = home;
            p.to_owner = true;
        }
    }
    return p;
}

XResult<std::optional<WindowManager::FocusLeft>> WindowManager::take_in(Window w, const Placement& p) {
    using Focus = std::optional<FocusLeft>;
    VOP_TRY(connection->select_input(w, p.floating ? kFloatingEventMask : kClientEventMask));
    VOP_TRY(connection->grab_button(w));
    if (p.to_owner) VOP_TRY(set_focused_monitor(*monitor_showing(p.workspace)));
    const size_t t = p.workspace;
    if (t == current_workspace) {
        const std::optional<Window> before = focused, remembered = workspaces[t].focused;
        p.floating ? manage_window_floating(w) : manage_window(w);
        // Under a fullscreen window the new one would take the keys unseen: the focus stays where it was.
        const bool covered = fullscreen_cover(w).has_value();
        const bool framed = create_frame_for_window(w).has_value();
        VOP_TRY(stack_new(w));
        // The client first, inside its frame still unmapped: the frame never shows empty.
        VOP_TRY(connection->map_window(w));
        if (framed) VOP_TRY(frame_manager.map_frame(*connection, w));
        if (p.fullscreen) {
            VOP_TRY(set_fullscreen(w, true));
            return Focus(FocusLeft{w, true});
        }
        VOP_TRY(apply_layout());
        if (!covered) return Focus(FocusLeft{w, true});
        workspaces[t].focused = remembered;
        return Focus(FocusLeft{before, false});
    }
    p.floating ? manage_window_floating_on_workspace(w, t) : manage_window_on_workspace(w, t);
    create_frame_for_window(w);
    VOP_TRY(stack_new(w));
    if (is_shown(t)) {
        // Another monitor shows that workspace: the window belongs on screen there.
        VOP_TRY(connection->map_window(w));
        if (frame_manager.frame_for_client(w)) VOP_TRY(frame_manager.map_frame(*connection, w));
    }
    VOP_TRY(p.fullscreen ? set_fullscreen(w, true) : apply_layout());
    return Focus();
}

}  // namespace vop
