// Clients that go: unmapped, withdrawn, destroyed or put elsewhere by their client. Whether a client is still
// vop's is decided here, for every part of vop that maps, unmaps or reparents one.
#include "core/window_manager.hpp"
#include "logging.hpp"
#include "x11/wm_requests.hpp"

#include <xcb/xcb.h>

namespace vop {
namespace {
constexpr const char* kTarget = "vop::x11::events";
uint32_t sequence_of(const void* event) { return static_cast<const xcb_generic_event_t*>(event)->full_sequence; }

// Whether the pointer goes along when a window left and the focus went from `before` to `now`. Only a focus
// that moved takes it: the user has it where they want it. A held button keeps it too, or a selection would be
// stretched and a drag dropped where the user never pointed.
XResult<bool> pointer_follows(Connection& c, std::optional<Window> before, std::optional<Window> now) {
    if (before == now) return false;
    auto held = x11::button_held(c);
    if (!held) return held.take_error();
    return !*held;
}
}  // namespace

bool WindowManager::in_hand(Window w, const std::optional<x11::WindowPlace>& place) const {
    return place && place->watched && !place->override_redirect &&
           place->parent == frame_manager.frame_for_client(w).value_or(connection->root);
}

XResult<std::vector<Window>> WindowManager::keep_in_hand(std::vector<Window> clients) {
    auto places = x11::places_of(*connection, clients);
    if (!places) return places.take_error();
    std::vector<Window> out;
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::optional<x11::WindowPlace>& place = (*places)[i];
        if (in_hand(clients[i], place)) {
            out.push_back(clients[i]);
        } else if (place && place->watched && place->override_redirect) {
            // Made override-redirect where it was, it maps and unmaps itself; no event may ever say so.
            log::info(kTarget, "Window {} was made override-redirect by its client, letting it go", clients[i]);
            VOP_TRY(release_window(clients[i], place, LetGo::MapsItself));
        } else {
            log::debug("vop::core", "Window {} is gone or in a window of its client's now, leaving it be", clients[i]);
        }
    }
    return out;
}

XResult<void> WindowManager::handle_unmap_notify(const void* event) {
    auto* ev = static_cast<const xcb_unmap_notify_event_t*>(event);
    const Window w = ev->window;
    log::debug(kTarget, "UnmapNotify for window {} (event on {})", w, ev->event);
    // A client's unmap reaches us on the client itself and on its parent: the root, or its frame, which may
    // be one just destroyed when title bars were turned off. Only the parent's copy counts.
    if (ev->event == w) {
        log::debug(kTarget, "Ignoring UnmapNotify (not from root, likely StructureNotify)");
        return {};
    }
    // Only the event vop's own request made is vop's; a synthetic one is a client withdrawing its window
    // (ICCCM), never such an echo, and is sent to the root.
    const bool synthetic = (ev->response_type & 0x80) != 0;
    if (synthetic && ev->event != connection->root) return {};
    if (!synthetic && connection->own_unmaps.absorb(w, sequence_of(event))) {
        log::debug(kTarget, "Ignoring UnmapNotify for window {} (intentional unmap, count now {})", w,
                   connection->own_unmaps.awaited(w));
        return {};
    }
    if (auto client = frame_manager.client_for_frame(w)) return keep_frame_as_it_should_be(*client);
    docks.erase(w);
    if (struts.erase(w)) {
        log::info(kTarget, "Dock window {} unmapped, removing strut", w);
        VOP_TRY(apply_layout());
        return connection->flush();
    }
    if (!windows.count(w)) return {};
    if (!connection->catch_up()) return defer();
    ServerGrab grab(*connection);
    auto place = x11::look_at(*connection, w);
    if (!place) return place.take_error();
    return release_window(w, *place, LetGo::Unmapped);
}

// Another client mapped or unmapped one of vop's frames: it is shown as its client's workspace is.
XResult<void> WindowManager::keep_frame_as_it_should_be(Window client) {
    auto it = windows.find(client);
    auto frame = frame_manager.frame_for_client(client);
    if (it == windows.end() || !frame) return {};
    auto attributes = x11::window_attributes(*connection, *frame);
    if (!attributes) return attributes.take_error();
    if (!*attributes || (*attributes)->mapped == is_shown(it->second.workspace)) return {};
    log::debug(kTarget, "Frame {} of window {} was mapped or unmapped by another client, putting it back", *frame, client);
    VOP_TRY(is_shown(it->second.workspace) ? connection->map_window(*frame) : connection->unmap_window(*frame));
    return connection->flush();
}

XResult<void> WindowManager::handle_reparent_notify(const void* event) {
    auto* ev = static_cast<const xcb_reparent_notify_event_t*>(event);
    const Window w = ev->window;
    // vop's own reparenting (into a frame, back to the root) is no news; each copy of its event carries the
    // request's number.
    if (!windows.count(w) || connection->own_reparents.holds(w, sequence_of(event))) {
        note_reparent(event);
        return {};
    }
    // A client that puts its window into one of its own (a tab or plugin host), or takes it out of its frame,
    // takes it back from vop. Asked as it is now: this news may be older than vop's own reparenting.
    if (!connection->catch_up()) return defer();
    note_reparent(event);
    ServerGrab grab(*connection);
    auto place = x11::look_at(*connection, w);
    if (!place) return place.take_error();
    if (in_hand(w, *place)) return {};
    log::info(kTarget, "Window {} was reparented into {} by its client, letting it go", w, ev->parent);
    return release_window(w, *place, LetGo::Moved);
}

XResult<void> WindowManager::handle_map_notify(const void* event) {
    auto* ev = static_cast<const xcb_map_notify_event_t*>(event);
    const Window w = ev->window;
    if (!ev->override_redirect) return {};
    if (auto client = frame_manager.client_for_frame(w)) return keep_frame_as_it_should_be(*client);
    // Only a managed window mapping itself past vop means anything here: its client made it override-redirect
    // (a menu, a tooltip), and it is vop's no longer.
    if (!windows.count(w)) return {};
    if (!connection->catch_up()) return defer();
    ServerGrab grab(*connection);
    auto place = x11::look_at(*connection, w);
    if (!place) return place.take_error();
    if (!*place || !(*place)->override_redirect) return {};
    log::info(kTarget, "Window {} was made override-redirect by its client, letting it go", w);
    return release_window(w, *place, LetGo::MapsItself);
}

// Its client withdrew the window or put it elsewhere: it is left as its client left it and without the state vop
// gave it, so that it starts afresh when mapped again. What vop did to it meanwhile is undone: a map of vop's own
// that came after the client's unmap (its workspace shown meanwhile), or an unmap that only hid it. When its
// client has said more since (news still queued), that decides instead.
XResult<void> WindowManager::release_window(Window w, const std::optional<x11::WindowPlace>& place, LetGo why) {
    auto it = windows.find(w);
    if (it == windows.end()) return {};
    const ManagedWindow rec = it->second;
    const bool later = connection->events.has_pending(w);
    // Moved again meanwhile, it is still as mapped as it was: only an unmap, destruction or map request of its
    // client's decides otherwise.
    const bool unmapped_later = connection->events.has_pending(w, news::kMapRequest | news::kUnmap | news::kDestroy);
    bool take_in_again = false;
    // Not watched: the client is gone and another window has its id now, which is none of vop's business.
    if (place && place->watched) {
        if (!later && place->mapped && !place->override_redirect && in_hand(w, place)) {
            VOP_TRY(connection->unmap_window(w));
        }
        // Moving a window keeps it mapped: one that is not was unmapped by vop, to hide it, and its client wants
        // it shown. On the root that means taken in again, where it was; anywhere else, mapped there.
        if (why == LetGo::Moved && !unmapped_later && !place->mapped) {
            if (place->parent == connection->root) {
                take_in_again = true;
            } else {
                VOP_TRY(connection->map_window(w));
            }
        }
        (void)x11::delete_property(*connection, w, connection->atoms._NET_WM_STATE);
        (void)x11::delete_property(*connection, w, connection->atoms._NET_WM_DESKTOP);
    }
    VOP_TRY(forget_window(w));
    if (!take_in_again) return {};
    auto focus = take_in(w, Placement{.workspace = rec.workspace, .floating = rec.floating});
    if (!focus) return focus.take_error();
    return give_focus(*focus);
}

// Unmanages a window that its client withdrew or destroyed. Only one that was on screen (or focused)
// may move the focus and the pointer.
XResult<void> WindowManager::forget_window(Window w) {
    auto it = windows.find(w);
    const bool seen = it != windows.end() && (is_shown(it->second.workspace) || focused == w);
    const std::optional<Window> before = focused;
    unmanage_window(w);
    if (seen) return refocus_after_loss(before);
    return connection->flush();
}

XResult<void> WindowManager::handle_destroy_notify(const void* event) {
    auto* ev = static_cast<const xcb_destroy_notify_event_t*>(event);
    const Window w = ev->window;
    log::debug(kTarget, "DestroyNotify for window {}", w);
    if (ev->event == connection->root) connection->stack.removed(w, sequence_of(event));
    docks.erase(w);
    const bool dock = struts.erase(w) > 0;
    if (dock) log::info(kTarget, "Dock window {} destroyed, removing strut", w);
    // A menu or tooltip going away changes nothing here: no refocus, and above all no pointer warp.
    if (!dock && !windows.count(w)) return {};
    if (!dock) return forget_window(w);
    const std::optional<Window> before = focused;
    unmanage_window(w);
    return refocus_after_loss(before);
}

// After a window left: clear the root, lay out again, and focus what the model chose (or the monitor).
// `before` is the focus before the window left.
XResult<void> WindowManager::refocus_after_loss(std::optional<Window> before) {
    VOP_TRY(connection->clear_root_area(0, 0, connection->screen_width, connection->screen_height));
    VOP_TRY(apply_layout());
    auto warp = pointer_follows(*connection, before, focused);
    if (!warp) return warp.take_error();
    // With nothing left to focus, pagers must not be left naming a gone window.
    VOP_TRY(focus_or_warp(focused, *warp));
    return connection->flush();
}

}  // namespace vop
