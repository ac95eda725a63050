/* relaylink: the tunnel client the desktop application loads. One client
 * at a time: relaylink_init makes it (and first stops the one before),
 * relaylink_start connects it to the relays, relaylink_stop ends it.
 * Every function may be called from any thread; results are 0 on success
 * and -1 on failure, with the reason in relaylink_last_error. */
#ifndef RELAYLINK_H
#define RELAYLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Both strings are copied; NULL reads as "". client_id is at least 32 bytes
 * (it is also the token towards the relays). The TLS identity comes from the
 * settings named in the package's README. */
int relaylink_init(const char *client_id, const char *target_addr);
int relaylink_start(void);
void relaylink_stop(void);
/* 0 idle, 1 connecting, 2 connected. */
int relaylink_state(void);
/* A copy of the last error ("" when none), never NULL; release it with
 * relaylink_free_string. */
char *relaylink_last_error(void);
/* Takes NULL. */
void relaylink_free_string(char *s);

#ifdef __cplusplus
}
#endif

#endif
