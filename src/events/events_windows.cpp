// X events about requests from clients and what they change: configure requests, expose, property changes,
// client messages and RandR changes.
#include "core/window_manager.hpp"
#include "logging.hpp"
#include "x11/wm_requests.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>

namespace vop {
namespace {
// Log target shared by every log call in this file.
constexpr const char* kTarget = "vop::x11::events";
}

// Managed windows get a synthetic ConfigureNotify with their current geometry and are left where
// the layout put them; requests for other windows are passed on to the server field by field.
XResult<void> WindowManager::handle_configure_request(const void* event) {
    auto* ev = static_cast<const xcb_configure_request_event_t*>(event);
    log::trace(kTarget, "ConfigureRequest for window {}", ev->window);
    if (windows.count(ev->window)) {
        // A later request of the same window waits: that one gets the answer.
        if (connection->events.has_pending(ev->window, news::kConfigure)) return superseded();
        // The layout decides managed windows' geometry. A client whose request is refused still gets an
        // answer, the geometry it has, or it may wait for one forever.
        auto g = x11::root_geometry(*connection, ev->window);
        // A failed geometry query is returned as the error; an empty answer sends nothing.
        if (!g) return g.take_error();
        if (!*g) return {};
        VOP_TRY(x11::send_configure_notify(*connection, ev->window, **g));
        return connection->flush();
    }
    // One slot for each of the seven configure fields, filled in the protocol's mask-bit order (x,
    // y, width, height, border, sibling, stack mode). For example, a mask of X|HEIGHT fills values
    // as {x, height} with n = 2.
    uint32_t values[7];
    size_t n = 0;
    const uint16_t mask = ev->value_mask;
    // x and y are signed 16-bit values. Widening them through int32 sign-extends, so -5 becomes
    // 0xFFFFFFFB, which the server reads back as -5.
    if (mask & XCB_CONFIG_WINDOW_X) values[n++] = static_cast<uint32_t>(static_cast<int32_t>(ev->x));
    if (mask & XCB_CONFIG_WINDOW_Y) values[n++] = static_cast<uint32_t>(static_cast<int32_t>(ev->y));
    if (mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = ev->width;
    if (mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = ev->height;
    if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[n++] = ev->border_width;
    if (mask & XCB_CONFIG_WINDOW_SIBLING) values[n++] = ev->sibling;
    if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values[n++] = ev->stack_mode;
    // Masking with 0x7f keeps only the seven bits the array was built from, so the mask never
    // names more values than n.
    VOP_TRY(connection->configure(ev->window, mask & 0x7f, {values, n}));
    return connection->flush();
}

XResult<void> WindowManager::handle_expose(const void* event) {
    auto* ev = static_cast<const xcb_expose_event_t*>(event);
    // A nonzero count means more Expose events for this window are still queued. Painting only on
    // the last one paints the title bar once per series.
    if (ev->count != 0) return {};
    auto client = frame_manager.client_for_frame(ev->window);
    // Only a frame with title bars enabled has anything to repaint.
    if (!client || !config.titlebar_enabled) return {};
    VOP_TRY(paint_titlebar(*client));
    return connection->flush();
}

XResult<void> WindowManager::handle_property_notify(const void* event) {
    auto* ev = static_cast<const xcb_property_notify_event_t*>(event);
    const Window w = ev->window;
    // Strut changes are reread for any window, even one that is not in windows.
    if (ev->atom == connection->atoms._NET_WM_STRUT || ev->atom == connection->atoms._NET_WM_STRUT_PARTIAL) {
        return reread_strut(w);
    }
    // Apart from struts, only WM_HINTS on a managed window matters here.
    if (ev->atom != XCB_ATOM_WM_HINTS || !windows.count(w)) return {};
    log::debug(kTarget, "WM_HINTS changed for window {}", w);
    auto hints = connection->get_wm_hints(w);
    // Without readable hints, the recorded urgency stays as it was.
    if (!hints) return {};
    auto it = windows.find(w);
    const bool old = it != windows.end() && it->second.urgent;
    // Borders are redrawn only when urgency actually flips.
    if (hints->urgent == old) return {};
    log::info(kTarget, "Window {} urgency changed: {} -> {}", w, old, hints->urgent);
    if (it != windows.end()) it->second.urgent = hints->urgent;
    VOP_TRY(update_borders());
    return connection->flush();
}

XResult<void> WindowManager::handle_client_message(const void* event) {
    auto* ev = static_cast<const xcb_client_message_event_t*>(event);
    const Window w = ev->window;
    const Atoms& a = connection->atoms;
    const uint32_t* data = ev->data.data32;
    // Only the last of a series of activations or desktop switches counts: the others are skipped, so that a
    // client that sends them as fast as it can does not keep vop busy long after.
    if ((ev->type == a._NET_ACTIVE_WINDOW && connection->events.has_pending(0, news::kActivation)) ||
        (ev->type == a._NET_CURRENT_DESKTOP && connection->events.has_pending(0, news::kDesktop))) {
        return superseded();
    }
    if (ev->type == a._NET_ACTIVE_WINDOW) {
        log::debug(kTarget, "ClientMessage: _NET_ACTIVE_WINDOW for window {}", w);
        auto it = windows.find(w);
        if (it != windows.end()) {
            VOP_TRY(uncover(w));
            // The window's workspace is shown first, so the focus lands on a visible window.
            if (it->second.workspace != current_workspace) VOP_TRY(switch_workspace_impl(it->second.workspace, true));
            VOP_TRY(set_focus(w, false));
            if (is_floating(w)) VOP_TRY(raise_window(w));
        }
    } else if (ev->type == a._NET_CURRENT_DESKTOP) {
        log::debug(kTarget, "ClientMessage: _NET_CURRENT_DESKTOP to {}", data[0]);
        // Desktop numbers at or above kWorkspaceCount are ignored.
        if (data[0] < kWorkspaceCount) VOP_TRY(switch_workspace_impl(data[0], true));
    } else if (ev->type == a._NET_CLOSE_WINDOW) {
        log::debug(kTarget, "ClientMessage: _NET_CLOSE_WINDOW for window {}", w);
        if (windows.count(w)) VOP_TRY(close_window(w));
    } else if (ev->type == a._NET_WM_STATE) {
        log::debug(kTarget, "ClientMessage: _NET_WM_STATE action={} property={} for window {}", data[0], data[1], w);
        // Only the fullscreen state is acted on. Per EWMH, data[0] is 0 to remove, 1 to add and 2
        // to toggle; any other action does nothing.
        if (data[1] == a._NET_WM_STATE_FULLSCREEN) {
            if (data[0] == 0) VOP_TRY(set_fullscreen(w, false));
            if (data[0] == 1) VOP_TRY(set_fullscreen(w, true));
            if (data[0] == 2) VOP_TRY(toggle_fullscreen(w));
        }
    } else {
        log::trace(kTarget, "Unhandled ClientMessage type: {}", ev->type);
    }
    // The flush happens for every message type, handled or not.
    return connection->flush();
}

XResult<void> WindowManager::handle_randr_notify(const void*) {
    log::info(kTarget, "RandR notify event, refreshing monitors");
    // The output event is sent only after the monitor refresh succeeds; on failure the error
    // returns and nothing is broadcast.
    VOP_TRY(refresh_monitors());
    broadcast_i3_output_event();
    return {};
}

XResult<void> WindowManager::handle_screen_change(const void*) {
    log::info(kTarget, "RandR screen change detected, refreshing monitors");
    // Same sequence as handle_randr_notify: refresh the monitors, then broadcast the output event.
    VOP_TRY(refresh_monitors());
    broadcast_i3_output_event();
    return {};
}

}  // namespace vop
