/*
 * Runs GUPnP-AV's DIDL-Lite and feature-list parsers on test text and copies their results into
 * plain structs, so tests never touch GObject types. DIDL parsing is driven by callbacks: the
 * parser emits "object-available" for each object, and OnObject appends an AvObject to the vector
 * passed as user data before parse_didl returns. Feature-list parsing instead returns a GList,
 * which is copied, unreffed and freed here.
 */
#include "GupnpAvParser.h"

#include <libgupnp-av/gupnp-av.h>

namespace {

std::string Text(const char* text) {
    // GUPnP getters return null for absent fields; those become "".
    return text != nullptr ? text : "";
}

void OnObject(GUPnPDIDLLiteParser*, GUPnPDIDLLiteObject* object, gpointer data) {
    auto* objects = static_cast<std::vector<AvObject>*>(data);
    AvObject o;
    o.container = GUPNP_IS_DIDL_LITE_CONTAINER(object);
    o.id = Text(gupnp_didl_lite_object_get_id(object));
    o.parentId = Text(gupnp_didl_lite_object_get_parent_id(object));
    o.title = Text(gupnp_didl_lite_object_get_title(object));
    o.upnpClass = Text(gupnp_didl_lite_object_get_upnp_class(object));
    o.albumArt = Text(gupnp_didl_lite_object_get_album_art(object));
    if (o.container) {
        // The child count is read only for containers, so items keep the struct's -1.
        o.childCount = gupnp_didl_lite_container_get_child_count(GUPNP_DIDL_LITE_CONTAINER(object));
    }
    // The list holds a reference to each resource; each is unreffed in the loop and the list
    // itself is freed after it.
    GList* resources = gupnp_didl_lite_object_get_resources(object);
    for (GList* l = resources; l != nullptr; l = l->next) {
        auto* res = GUPNP_DIDL_LITE_RESOURCE(l->data);
        o.uris.push_back(Text(gupnp_didl_lite_resource_get_uri(res)));
        GUPnPProtocolInfo* info = gupnp_didl_lite_resource_get_protocol_info(res);
        // The four per-res vectors stay index-aligned because each resource pushes exactly one
        // entry to each, with "" where protocol info is missing.
        o.mimeTypes.push_back(info != nullptr ? Text(gupnp_protocol_info_get_mime_type(info)) : "");
        o.dlnaProfiles.push_back(info != nullptr ? Text(gupnp_protocol_info_get_dlna_profile(info))
                                                 : "");
        o.durations.push_back(gupnp_didl_lite_resource_get_duration(res));
        g_object_unref(res);
    }
    g_list_free(resources);
    objects->push_back(std::move(o));
}

} // namespace

bool ParseDidlWithGupnpAv(const std::string& didl, std::vector<AvObject>* objects,
                          std::string* error) {
    GUPnPDIDLLiteParser* parser = gupnp_didl_lite_parser_new();
    // objects is the callback's user data; it only has to outlive this function, because
    // parse_didl runs the callbacks before it returns.
    g_signal_connect(parser, "object-available", G_CALLBACK(OnObject), objects);
    GError* raw = nullptr;
    gboolean ok = gupnp_didl_lite_parser_parse_didl(parser, didl.c_str(), &raw);
    // GUPnP-AV reports a document without objects (a page past the end, the children of an
    // item) as this error, and control points built on it treat it as an empty listing.
    if (!ok && raw != nullptr && objects->empty() &&
        g_str_has_prefix(raw->message, "Empty 'DIDL-Lite' node")) {
        ok = TRUE;
    }
    // error is written only on failure, so the empty-document case above leaves it untouched.
    if (!ok && error != nullptr) {
        *error = raw != nullptr ? raw->message : "unknown error";
    }
    if (raw != nullptr) {
        g_error_free(raw);
    }
    g_object_unref(parser);
    return ok != FALSE;
}

bool ParseFeatureListWithGupnpAv(const std::string& text, std::vector<AvFeature>* features,
                                 std::string* error) {
    GUPnPFeatureListParser* parser = gupnp_feature_list_parser_new();
    GError* raw = nullptr;
    GList* list = gupnp_feature_list_parser_parse_text(parser, text.c_str(), &raw);
    // Success means no GError was set; a null list without an error gives true and no features.
    const bool ok = raw == nullptr;
    if (!ok && error != nullptr) {
        *error = raw->message;
    }
    if (raw != nullptr) {
        g_error_free(raw);
    }
    // Features the parser did return are appended even when an error was reported.
    for (GList* l = list; l != nullptr; l = l->next) {
        auto* feature = GUPNP_FEATURE(l->data);
        features->push_back(
            {Text(gupnp_feature_get_name(feature)), Text(gupnp_feature_get_version(feature))});
        g_object_unref(feature);
    }
    g_list_free(list);
    g_object_unref(parser);
    return ok;
}
