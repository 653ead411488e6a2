/* A stand-in for the platform library with the per-uid importance listener. A test delivers
 * (uid, importance) callbacks from a thread of its own and sets the answers of the query. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*importance_cb)(uint32_t uid, int32_t importance, void* cookie);

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static importance_cb g_cb;
static void* g_cookie;
static int32_t g_cutpoint = -1;
static int g_registrations;
static int g_token;

#define MAX_UIDS 64
static uint32_t g_uids[MAX_UIDS];
static int32_t g_importance[MAX_UIDS];
static int g_uid_count;

void* AActivityManager_addUidImportanceListener(importance_cb cb, int32_t cutpoint, void* cookie) {
  pthread_mutex_lock(&g_mu);
  g_cb = cb;
  g_cookie = cookie;
  g_cutpoint = cutpoint;
  ++g_registrations;
  pthread_mutex_unlock(&g_mu);
  return &g_token;
}

void AActivityManager_removeUidImportanceListener(void* handle) {
  pthread_mutex_lock(&g_mu);
  if (handle == &g_token) {
    g_cb = NULL;
    g_cookie = NULL;
  }
  pthread_mutex_unlock(&g_mu);
}

int32_t AActivityManager_getUidImportance(uint32_t uid) {
  int32_t v = 1000; /* gone */
  pthread_mutex_lock(&g_mu);
  for (int i = 0; i < g_uid_count; ++i)
    if (g_uids[i] == uid) v = g_importance[i];
  pthread_mutex_unlock(&g_mu);
  return v;
}

/* --- test controls ------------------------------------------------------------------------- */
void tidyd_fake_set_importance(uint32_t uid, int32_t importance) {
  pthread_mutex_lock(&g_mu);
  int i = 0;
  while (i < g_uid_count && g_uids[i] != uid) ++i;
  if (i < MAX_UIDS) {
    g_uids[i] = uid;
    g_importance[i] = importance;
    if (i == g_uid_count) ++g_uid_count;
  }
  pthread_mutex_unlock(&g_mu);
}

int tidyd_fake_listener_registered(void) {
  pthread_mutex_lock(&g_mu);
  int r = g_cb != NULL;
  pthread_mutex_unlock(&g_mu);
  return r;
}

int32_t tidyd_fake_listener_cutpoint(void) { return g_cutpoint; }
void* tidyd_fake_listener_cookie(void) { return g_cookie; }

struct delivery {
  uint32_t uid;
  int32_t importance;
};

static void* deliver_main(void* arg) {
  struct delivery* d = arg;
  pthread_mutex_lock(&g_mu);
  importance_cb cb = g_cb;
  void* cookie = g_cookie;
  pthread_mutex_unlock(&g_mu);
  if (cb) cb(d->uid, d->importance, cookie);
  return NULL;
}

/* Calls the registered callback on a new thread and waits for it; 0 when none is registered. */
int tidyd_fake_deliver(uint32_t uid, int32_t importance) {
  if (!tidyd_fake_listener_registered()) return 0;
  struct delivery d = {uid, importance};
  pthread_t t;
  if (pthread_create(&t, NULL, deliver_main, &d) != 0) return 0;
  pthread_join(t, NULL);
  return 1;
}

void tidyd_fake_reset(void) {
  pthread_mutex_lock(&g_mu);
  g_cb = NULL;
  g_cookie = NULL;
  g_cutpoint = -1;
  g_uid_count = 0;
  pthread_mutex_unlock(&g_mu);
}
