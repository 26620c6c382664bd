/*
 * Reads the custom_provider_client_list configuration into the CustomProviderServer. Attributes of
 * the list element go straight to the server, while a client is collected in current_ from its
 * start tag, through its nested elements, to its end tag, where endElement hands it over. Nested
 * elements therefore depend on a preceding custom_provider_client that was accepted. When getCPS
 * gives null, both callbacks log and leave the server alone.
 */
#include "customproviderserver.h"

#include "socketprovider_internal.h"
#include "ywn.h"

#include <cstring>

using socketprovider::textOr;

// ---- the "custom_provider_client_list" element -----------------------------------------------

ClientProviderXMLConfigParser::ClientProviderXMLConfigParser() {
    registerXMLConfigParser("custom_provider_client_list", this);
}

void ClientProviderXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "ClientProviderXMLConfigParser::startElement called while shutting down");
        return;
    }
    if (strcmp(name, "custom_provider_client_list") == 0) {
        server->setProductCode(attributeOf(attributes, "product_code"));
        server->setPort(getInteger(attributes, "port"));
        // Set after the attribute so that the environment wins: with port="7000" and CP_PORT=7500
        // the server gets 7000 first and 7500 last.
        if (const char *port = SVC1_GetEnv("CP_PORT", nullptr)) {
            server->setPort(decimalValue(port));
            TRC1(TRC1_DETAIL, "Override with env var CP_PORT %d", decimalValue(port));
        }
        server->setListentime(getInteger(attributes, "listen_time"));
        if (const char *listen = SVC1_GetEnv("VEV_CPS_LISTENTIME", nullptr)) {
            server->setListentime(decimalValue(listen));
            TRC1(TRC1_DETAIL, "Override with env var VEV_CPS_LISTENTIME %d", decimalValue(listen));
        }
    } else if (strcmp(name, "custom_provider_client") == 0) {
        // Emptied before the name check, so that the children of a nameless client are ignored
        // instead of landing in the client before it.
        current_.reset();
        const char *clientName = attributeOf(attributes, "name");
        if (clientName == nullptr) {
            TRC1(TRC1_ERROR, "The custom_provider_client element lacks the attribute name; the client is skipped");
            return;
        }
        current_ = std::make_unique<clientDefinition>();
        current_->name = clientName;
    } else if (!current_) {
        // Ends elements outside an accepted client; the branches below rely on this and use
        // current_ without a check.
        return;
    } else if (strcmp(name, "executable") == 0) {
        current_->command = textOr(attributeOf(attributes, "value"), "");
        // Without the attribute maxRestarts keeps the value clientDefinition starts with. The
        // environment variable below overrides either one, for each client that has an executable
        // element.
        if (attributeOf(attributes, "restart_count") != nullptr) current_->maxRestarts = getInteger(attributes, "restart_count");
        if (const char *max = SVC1_GetEnv("VEV_CPS_MAXRESTARTS", nullptr)) {
            current_->maxRestarts = decimalValue(max);
            TRC1(TRC1_DETAIL, "Override with env var VEV_CPS_MAXRESTARTS %d", decimalValue(max));
        }
    } else if (strcmp(name, "rc") == 0) {
        const char *rc = attributeOf(attributes, "rc");
        if (rc == nullptr) {
            TRC1(TRC1_ERROR, "An rc element of client %s lacks the attribute rc; it is skipped", current_->name.c_str());
            return;
        }
        current_->rcMap[rc] = std::make_unique<ReturnCodeListElement>(rc, attributeOf(attributes, "msg"),
                                                                      attributeOf(attributes, "type"));
    } else if (strcmp(name, "associated_task") == 0) {
        const char *task = attributeOf(attributes, "name");
        const char *rc = attributeOf(attributes, "cannotSendRC");
        if (task == nullptr || rc == nullptr) {
            TRC1(TRC1_ERROR, "An associated_task element of client %s lacks the attribute %s; it is skipped",
                 current_->name.c_str(), task == nullptr ? "name" : "cannotSendRC");
            return;
        }
        // A task named twice in one client keeps the cannotSendRC of its last element.
        current_->taskMap[task] = rc;
    }
}

void ClientProviderXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    // A skipped client left current_ empty, so its end tag hands nothing over.
    if (strcmp(name, "custom_provider_client") != 0 || !current_) return;
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "ClientProviderXMLConfigParser::endElement called while shutting down");
        current_.reset();
        return;
    }
    // Handed over at the end tag, when the command, return codes and tasks of the client have been
    // read.
    server->setClientDefinition(std::move(current_));
}

// Just logs: clients already handed to the server stay there, and one still open is not handed
// over here.
void ClientProviderXMLConfigParser::fatalError(const char *message) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "Custom client definition parse error found: %s", textOr(message, ""));
}
