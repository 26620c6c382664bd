#include "s_adutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

/* The first address of the family the resolver gives for the name; 0 when there is one. */
static int resolve_first(const char *name, int wanted, unsigned char *address) {
    struct addrinfo hints;
    struct addrinfo *found = NULL;
    int rc = -1;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = wanted;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, NULL, &hints, &found) != 0 || found == NULL) return -1;
    for (const struct addrinfo *ai = found; ai != NULL; ai = ai->ai_next) {
        if (ai->ai_family != wanted || ai->ai_addr == NULL) continue;
        if (wanted == AF_INET) {
            memcpy(address, &((const struct sockaddr_in *)ai->ai_addr)->sin_addr, 4);
        } else {
            memcpy(address, &((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, 16);
        }
        rc = 0;
        break;
    }
    freeaddrinfo(found);
    return rc;
}

int lookup_ipaddr(const char *text, unsigned char *address, int *family) {
    if (text == NULL || address == NULL || family == NULL) return SNMP_RC_NULL_ARGUMENT;
    if (inet_pton(AF_INET, text, address) == 1) {
        *family = AF_INET;
        return 0;
    }
    if (inet_pton(AF_INET6, text, address) == 1) {
        *family = AF_INET6;
        return 0;
    }
    if (*text == '\0') return -1;
    if (resolve_first(text, AF_INET, address) == 0) {
        *family = AF_INET;
        return 0;
    }
    if (resolve_first(text, AF_INET6, address) == 0) {
        *family = AF_INET6;
        return 0;
    }
    return -1;
}
