/*
 * Serves the "quimbrel" scheme to WebKit. A request whose address the core counts as a local
 * origin is answered from the context's assets by its path. Any other request gets a plain-text
 * 404. The body is wrapped in GBytes and a memory stream, given a status and reason phrase, and
 * its content type is set both on the response and as a header.
 */
#include "shell/assets.h"
#include "shell/gtk_backend_gtk.h"

namespace shell {

namespace {

// Only 200 and 404 have their own phrase; every other status, 500 or not, is sent with the 500
// phrase.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  // A null address, or one outside the local origin, never reaches the asset lookup.
  if (uri && backend->core().is_local_origin(uri)) {
    answer =
        serve_asset(backend->core().context().assets, webkit_uri_scheme_request_get_path(request));
  } else {
    answer = {404, "text/plain", "not found"};
  }
  const auto size = static_cast<gint64>(answer.body.size());
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The length passed is the body's byte count, taken before the bytes are wrapped.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        reason_phrase(answer.status));
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The same type as a header, so that the page's own requests see it too; nothing else is sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The references taken here are dropped only after the request has been finished with the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, GtkBackend& backend) {
  webkit_web_context_register_uri_scheme(web_context, "quimbrel", on_asset_request, &backend,
                                         nullptr);
}

}  // namespace shell
