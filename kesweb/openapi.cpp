// The OpenAPI 3 document of kesweb's JSON API, served at /api/openapi.json: a front end in
// any language can use the console's API instead of packing 1040-byte packets. The member
// names are those keshook --json prints (webpackets/web_fields.h, the report keys).
#include "kesweb/kesweb.h"

#include <nlohmann/json.hpp>

namespace kest::console {

namespace {

// The raw string ends at the first closing parenthesis followed by json and a double quote, so no
// description may contain that sequence; plain quotes and parentheses are fine. Backslashes reach
// the JSON parser untouched, which is why quotes inside a description are written with one. The
// parser is called without leave to skip comments, so a comment between the braces would make the
// whole text invalid. The top-level security asks for the session cookie, and an operation's own
// security replaces it: login's empty list asks for nothing, while logout's single object holding
// session and csrf asks for both together.
constexpr const char *DOCUMENT = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "kesweb, the gateway's operator console",
    "version": "1",
    "description": "Every view and action of the console's page. kesweb asks the daemon kestrdi for all of it over the web-hooks socket (1040-byte packets); the request type behind each call is named. Log in with POST /api/login: the answer sets the session cookie (HttpOnly, SameSite=Strict, Secure under TLS) and carries the session's CSRF token, which every POST and PUT sends back in the X-CSRF-Token header, with a JSON body (Content-Type: application/json). Viewers see; operators see and change. Errors are {\"error\": TEXT}: 400 for input that could not be right (it never reaches the daemon), 401 without a session, 403 without the role or the CSRF token, 409 when the daemon refused (its reply's text is in the error), 429 when an address failed to log in too often, 502 when the daemon did not answer."
  },
  "components": {
    "securitySchemes": {
      "session": {"type": "apiKey", "in": "cookie", "name": "kesweb_session"},
      "csrf": {"type": "apiKey", "in": "header", "name": "X-CSRF-Token"},
      "metricsToken": {"type": "http", "scheme": "bearer"}
    },
    "schemas": {
      "Error": {"type": "object", "properties": {"error": {"type": "string"}}, "required": ["error"]},
      "Session": {"type": "object", "properties": {
        "name": {"type": "string"}, "role": {"type": "string", "enum": ["viewer", "operator"]},
        "csrf": {"type": "string", "description": "send it as X-CSRF-Token with every change"}}},
      "Entry": {
        "type": "object",
        "description": "One entry of the driver-data report (request 2, data packets 88), by the member names of the registration record (keshook --json). Times are seconds since 1970 (0: none).",
        "properties": {
          "origRoom": {"type": "string", "description": "ORIGINAL ROOM (the report writes 0 for none)"},
          "origPort": {"type": "integer", "description": "ORIGINAL PORT"},
          "currRoom": {"type": "string", "description": "CURRENT ROOM"},
          "currPort": {"type": "integer", "description": "CURRENT PORT"},
          "mac": {"type": "string", "example": "02:00:00:00:00:01", "description": "MAC ADDRESS"},
          "origIP": {"type": "string", "description": "ORGINAL IP ADDRESS"},
          "assignedIP": {"type": "string", "description": "ASSIGNED IP ADDRESS"},
          "flags": {"type": "integer", "description": "FLAGS: 0x1 traffic blocked, 0x4 registered, 0x40 permanent, 0x1000 standard, 0x2000 premium, 0x40000 logged in"},
          "created": {"type": "integer"}, "registered": {"type": "integer"}, "regExpires": {"type": "integer"},
          "entryExpires": {"type": "integer"}, "lastUsed": {"type": "integer"},
          "lastUsedIP": {"type": "string"}, "vlan": {"type": "integer", "description": "VLAN ID"},
          "counters": {"type": "string", "example": "5/-", "description": "COUNTERS, '-' for a counter without value"},
          "states": {"type": "array", "items": {"type": "string", "enum": ["registered", "expired", "blocked", "loggedIn"]},
            "description": "registered: 0x4 and not past regExpires; expired: 0x4 and past regExpires; blocked: 0x1; loggedIn: 0x40000 (as of the table's reading)"}
        }
      },
      "EntryPage": {"type": "object", "properties": {
        "total": {"type": "integer", "description": "entries of the view (all pages)"},
        "page": {"type": "integer"}, "per_page": {"type": "integer"}, "pages": {"type": "integer"},
        "table": {"type": "object", "properties": {"entries": {"type": "integer"}, "read": {"type": "integer", "description": "when the table was read"}, "unreadable": {"type": "integer", "description": "data packets that were no entry text"}}},
        "entries": {"type": "array", "items": {"$ref": "#/components/schemas/Entry"}}}},
      "Reply": {"type": "object", "properties": {"type": {"type": "integer", "description": "the final reply's type (-1: refused)"}, "text": {"type": "string"}}},
      "Done": {"type": "object", "properties": {"done": {"type": "boolean"}, "reply": {"$ref": "#/components/schemas/Reply"}}},
      "Refused": {"type": "object", "properties": {"error": {"type": "string"}, "reply": {"$ref": "#/components/schemas/Reply"}}},
      "Guest": {"type": "object", "properties": {
        "key": {"type": "string"},
        "record": {"type": "object", "description": "request 40 (reply 313): the web-hooks record, keshook --json's member names (assignedIP, origIP, mac, flags, origPort, origRoom, currRoom, currPort, flags2, flags3, vlan, vlanGroup, interfaceIP, counters, switchValue1, switchValue2, switchMAC, registered, regExpires, entryExpires, lastUsed, nip, predecessorAIP, successorAIP, uid, qid, created)"},
        "raw": {"type": "object", "description": "request 42 (reply 316): the whole registration record, keshook --json's member names"}}},
      "Health": {"type": "object", "properties": {
        "time": {"type": "integer"}, "ok": {"type": "boolean", "description": "the daemon answered the last sample"},
        "period": {"type": "integer", "description": "seconds between samples"},
        "users": {"type": "integer", "description": "request 20"}, "maxUsers": {"type": "integer", "description": "request 19 (0: no limit)"},
        "sections": {"type": "array", "description": "request 1: each section as keshook --json prints it, TITLE and its counters", "items": {"type": "object", "additionalProperties": true}},
        "driver": {"type": "object", "description": "request 5: VERSION, PURGE, MODE, EXPIRY, TODGRACE, UNREG_DHCP_LEASE, REG_DHCP_LEASE, EMAILSPERREG", "additionalProperties": true}}},
      "History": {"type": "object", "properties": {
        "period": {"type": "integer"}, "times": {"type": "array", "items": {"type": "integer"}},
        "ok": {"type": "array", "items": {"type": "boolean"}},
        "users": {"type": "array", "items": {"type": "integer"}}, "maxUsers": {"type": "array", "items": {"type": "integer"}},
        "sections": {"type": "array", "items": {"type": "object", "properties": {"TITLE": {"type": "string"}, "counters": {"type": "object", "additionalProperties": {"type": "array", "items": {"type": "integer", "nullable": true}}}}}}}},
      "BackupSettings": {"type": "object", "description": "request 9's items, by the daemon's names", "properties": {
        "WORKING DIR": {"type": "string"}, "BASE BACKUP": {"type": "string"},
        "BACKUP FREQUECNY": {"type": "integer", "description": "seconds (the daemon's own spelling)"},
        "BACKUPS KEPT": {"type": "integer"}}},
      "Backups": {"type": "object", "properties": {
        "settings": {"$ref": "#/components/schemas/BackupSettings"},
        "files": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}, "path": {"type": "string"}, "exists": {"type": "boolean"}, "size": {"type": "integer"}, "modified": {"type": "integer"}}}},
        "held": {"type": "boolean", "description": "after a change: the daemon kept the settings asked for"},
        "note": {"type": "string"}}}
    },
    "parameters": {
      "guest": {"name": "guest", "in": "path", "required": true, "schema": {"type": "string"}, "description": "the guest's MAC (aa:bb:cc:dd:ee:ff) or assigned IP"},
      "q": {"name": "q", "in": "query", "schema": {"type": "string", "maxLength": 64}, "description": "a part (or a prefix) of a room, a MAC or an assigned IP, any case"},
      "field": {"name": "field", "in": "query", "schema": {"type": "string", "enum": ["any", "room", "mac", "ip"], "default": "any"}, "description": "what q searches"},
      "state": {"name": "state", "in": "query", "schema": {"type": "string"}, "description": "comma-separated: registered, expired, blocked, loggedIn; an entry in any of them is shown (default all)"},
      "sort": {"name": "sort", "in": "query", "schema": {"type": "string", "default": "origRoom"}, "description": "a member of Entry (rooms in their natural order: 9 before 10)"},
      "order": {"name": "order", "in": "query", "schema": {"type": "string", "enum": ["asc", "desc"], "default": "asc"}},
      "page": {"name": "page", "in": "query", "schema": {"type": "integer", "minimum": 1, "default": 1}},
      "per_page": {"name": "per_page", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 100}}
    },
    "responses": {
      "Bad": {"description": "input that could not be right", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "NoSession": {"description": "no session", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Forbidden": {"description": "no operator role, or no CSRF token", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Refused": {"description": "the daemon refused", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Refused"}}}},
      "NoDaemon": {"description": "the daemon did not answer", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  },
  "security": [{"session": []}],
  "paths": {
    "/api/login": {"post": {"summary": "Log in", "security": [],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "properties": {"name": {"type": "string"}, "password": {"type": "string"}}, "required": ["name", "password"]}}}},
      "responses": {"200": {"description": "logged in; the session cookie is set", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Session"}}}},
        "400": {"$ref": "#/components/responses/Bad"},
        "401": {"description": "wrong name or password", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
        "429": {"description": "too many failed logins from this address; Retry-After says when to try again", "content": {"application/json": {"schema": {"type": "object", "properties": {"error": {"type": "string"}, "retryAfter": {"type": "integer"}}}}}}}}},
    "/api/logout": {"post": {"summary": "End the session", "security": [{"session": [], "csrf": []}], "responses": {"200": {"description": "logged out"}}}},
    "/api/session": {"get": {"summary": "The session of the cookie", "responses": {"200": {"description": "the session", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Session"}}}}, "401": {"$ref": "#/components/responses/NoSession"}}}},
    "/api/entries": {"get": {"summary": "A page of the registration table (request 2), searched, filtered and sorted on the server",
      "parameters": [{"$ref": "#/components/parameters/q"}, {"$ref": "#/components/parameters/field"}, {"$ref": "#/components/parameters/state"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}, {"$ref": "#/components/parameters/page"}, {"$ref": "#/components/parameters/per_page"}],
      "responses": {"200": {"description": "the page", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/EntryPage"}}}}, "400": {"$ref": "#/components/responses/Bad"}, "401": {"$ref": "#/components/responses/NoSession"}, "502": {"$ref": "#/components/responses/NoDaemon"}}}},
    "/api/entries.csv": {"get": {"summary": "The whole view (every page) as CSV",
      "parameters": [{"$ref": "#/components/parameters/q"}, {"$ref": "#/components/parameters/field"}, {"$ref": "#/components/parameters/state"}, {"$ref": "#/components/parameters/sort"}, {"$ref": "#/components/parameters/order"}],
      "responses": {"200": {"description": "a header line with Entry's member names, then one line per entry (times as local time text)", "content": {"text/csv": {}}}, "400": {"$ref": "#/components/responses/Bad"}}}},
    "/api/table/refresh": {"post": {"summary": "Read the table now (it is read every few seconds while someone looks, and after every change)", "security": [{"session": [], "csrf": []}],
      "responses": {"200": {"description": "read", "content": {"application/json": {"schema": {"type": "object", "properties": {"entries": {"type": "integer"}, "read": {"type": "integer"}, "unreadable": {"type": "integer"}, "seconds": {"type": "number"}}}}}}, "502": {"$ref": "#/components/responses/NoDaemon"}}}},
    "/api/entries/{guest}": {"get": {"summary": "One guest's record (requests 40 and 42)", "parameters": [{"$ref": "#/components/parameters/guest"}],
      "responses": {"200": {"description": "the records", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Guest"}}}}, "400": {"$ref": "#/components/responses/Bad"}, "404": {"description": "no such entry"}}}},
    "/api/entries/{guest}/{action}": {"post": {
      "summary": "An action on one guest (operators): register (3), unregister (4), delete (14), expiry (13), disable (24), block (1000), unblock (1001)",
      "security": [{"session": [], "csrf": []}],
      "parameters": [{"$ref": "#/components/parameters/guest"},
        {"name": "action", "in": "path", "required": true, "schema": {"type": "string", "enum": ["register", "unregister", "delete", "expiry", "disable", "block", "unblock"]}}],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "description": "register: {room (at most 29 characters), port (0-65535), service (standard|premium)}; expiry: {regExpires: seconds or a time text such as 2026-12-18T14:03:05+0100, in the future}; the others: {}. block and unblock name the guest by its MAC.",
        "properties": {"room": {"type": "string", "maxLength": 29}, "port": {"type": "integer"}, "service": {"type": "string", "enum": ["standard", "premium"]}, "regExpires": {"oneOf": [{"type": "integer"}, {"type": "string"}]}}}}}},
      "responses": {"200": {"description": "done", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Done"}}}}, "400": {"$ref": "#/components/responses/Bad"}, "403": {"$ref": "#/components/responses/Forbidden"}, "404": {"description": "no such action"}, "409": {"$ref": "#/components/responses/Refused"}, "502": {"$ref": "#/components/responses/NoDaemon"}}}},
    "/api/health": {"get": {"summary": "The newest health sample: request 1's five sections, users (20) against the maximum (19), the driver's options (5)",
      "responses": {"200": {"description": "the sample", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Health"}}}}}}},
    "/api/health/history": {"get": {"summary": "Health samples of the last seconds (kept for 24 hours), thinned to at most points",
      "parameters": [{"name": "seconds", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 86400, "default": 3600}}, {"name": "points", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 2000, "default": 240}}],
      "responses": {"200": {"description": "the samples, oldest first", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/History"}}}}, "400": {"$ref": "#/components/responses/Bad"}}}},
    "/api/backups": {
      "get": {"summary": "The daemon's backup settings (request 9) and its backup files", "responses": {"200": {"description": "settings and files", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Backups"}}}}}},
      "put": {"summary": "Change the backup settings (request 8; operators). The daemon then re-reads kestrdi.conf, whose values last: held tells whether the new ones stayed.",
        "security": [{"session": [], "csrf": []}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/BackupSettings"}}}},
        "responses": {"200": {"description": "what is in force afterwards", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Backups"}}}}, "400": {"$ref": "#/components/responses/Bad"}, "409": {"$ref": "#/components/responses/Refused"}}}},
    "/api/openapi.json": {"get": {"summary": "This document", "security": [], "responses": {"200": {"description": "OpenAPI 3"}}}},
    "/metrics": {"get": {"summary": "The Prometheus text: health counters (kest_health_counter_total), entries and users (gauges), kesweb's socket round trips (kesweb_socket_round_trip_seconds, a histogram)", "security": [{}, {"metricsToken": []}],
      "responses": {"200": {"description": "text/plain; version=0.0.4", "content": {"text/plain": {}}}, "401": {"description": "METRICS_TOKEN is set and was not sent"}}}}
  }
})json";

} // namespace

// The text is built during the first call and kept in a function-local static, whose
// initialization the language guards: threads that arrive together wait for one of them to finish,
// and later calls just hand back the same string. Callers therefore need no lock of their own. An
// edit to the document shows only after a rebuild and restart, since nothing here rereads or
// rebuilds the text.
const std::string &openapi_json()
{
    // Parsed once, so that a document that is no JSON is found by the first test, and
    // served compact.
    static const std::string text = [] {
        // The nullptr means no parser callback, and false turns exceptions off: a syntax error
        // then gives a discarded value instead of a throw. With a throw, the static would stay
        // uninitialized, the exception would reach the caller, and every later call would parse
        // and fail again. The input is a plain character pointer, so it is read up to its
        // terminating zero. Parsing checks JSON syntax alone: a $ref such as
        // #/components/schemas/Entry is just a string here, so renaming a schema without its
        // references still parses and has to be checked by other means.
        const auto j = nlohmann::json::parse(DOCUMENT, nullptr, false);
        // The discarded check has to come before dump(), which would turn a discarded value into
        // text that is not JSON. The fallback is itself valid JSON with the one member error, so
        // the caller gets no separate sign of failure; a test has to look for that member, or for
        // openapi being absent. dump() without an indent drops the whitespace between tokens but
        // keeps it inside strings. It also writes object keys in sorted order, as nlohmann::json
        // stores them: the source begins with openapi, info, components, while the result begins
        // with components, info, openapi. Clients and tests must not rely on the source's order.
        return j.is_discarded() ? std::string("{\"error\":\"the OpenAPI document does not parse\"}")
                                : j.dump();
    }();
    // This returns a reference, so a request does not copy the document unless its caller does.
    // The string is const and is not changed after its initialization, so threads may read it at
    // the same time, and the reference stays good until static objects are destroyed at program
    // exit.
    return text;
}

} // namespace kest::console
