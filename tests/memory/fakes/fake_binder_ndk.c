/* A stand-in for the platform's binder library: a thread pool that does nothing, services that
 * exist by name, parcels that keep what was written, and transactions that record every argument
 * list (the strings of the parcel) as one line: the service name, the code, then each string,
 * separated by tabs. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct AIBinder {
  char name[128];
};
struct AParcel {
  struct AIBinder* target;
  char* text; /* tab-joined strings */
  size_t size;
};

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static int g_thread_pools;
static char g_log[4096];
static int g_transactions;
static int g_missing_service;
static struct AIBinder g_services[8];
static int g_service_count;

void ABinderProcess_startThreadPool(void) {
  pthread_mutex_lock(&g_mu);
  ++g_thread_pools;
  pthread_mutex_unlock(&g_mu);
}

static struct AIBinder* service(const char* name) {
  if (!name || g_missing_service) return NULL;
  pthread_mutex_lock(&g_mu);
  struct AIBinder* b = NULL;
  for (int i = 0; i < g_service_count && !b; ++i)
    if (strcmp(g_services[i].name, name) == 0) b = &g_services[i];
  if (!b && g_service_count < 8) {
    b = &g_services[g_service_count++];
    snprintf(b->name, sizeof b->name, "%s", name);
  }
  pthread_mutex_unlock(&g_mu);
  return b;
}

struct AIBinder* AServiceManager_checkService(const char* name) { return service(name); }
struct AIBinder* AServiceManager_getService(const char* name) { return service(name); }

int32_t AIBinder_prepareTransaction(struct AIBinder* binder, struct AParcel** in) {
  if (!binder || !in) return -1;
  *in = calloc(1, sizeof(struct AParcel));
  if (!*in) return -1;
  (*in)->target = binder;
  return 0;
}

static void append(struct AParcel* p, const char* s, size_t n) {
  char* t = realloc(p->text, p->size + n + 2);
  if (!t) return;
  p->text = t;
  if (p->size) p->text[p->size++] = '\t';
  memcpy(p->text + p->size, s, n);
  p->size += n;
  p->text[p->size] = '\0';
}

int32_t AParcel_writeString(struct AParcel* p, const char* s, int32_t length) {
  if (!p) return -1;
  append(p, s ? s : "", s ? (length < 0 ? strlen(s) : (size_t)length) : 0);
  return 0;
}
int32_t AParcel_writeInt32(struct AParcel* p, int32_t v) { return p ? 0 : -1; }
int32_t AParcel_writeParcelFileDescriptor(struct AParcel* p, int fd) { return p && fd >= 0 ? 0 : -1; }
int32_t AParcel_writeStrongBinder(struct AParcel* p, struct AIBinder* b) { return p ? 0 : -1; }
void AParcel_delete(struct AParcel* p) {
  if (!p) return;
  free(p->text);
  free(p);
}

int32_t AIBinder_transact(struct AIBinder* binder, uint32_t code, struct AParcel** in, struct AParcel** out,
                          uint32_t flags) {
  if (!binder || !in || !*in) return -1;
  pthread_mutex_lock(&g_mu);
  if (g_log[0]) {
    FILE* f = fopen(g_log, "a");
    if (f) {
      fprintf(f, "%s\t%u\t%s\n", binder->name, code, (*in)->text ? (*in)->text : "");
      fclose(f);
    }
  }
  ++g_transactions;
  pthread_mutex_unlock(&g_mu);
  AParcel_delete(*in);
  *in = NULL;
  if (out) *out = calloc(1, sizeof(struct AParcel));
  return 0;
}

/* --- test controls ------------------------------------------------------------------------- */
void tidyd_fake_binder_set_log(const char* path) {
  pthread_mutex_lock(&g_mu);
  snprintf(g_log, sizeof g_log, "%s", path ? path : "");
  pthread_mutex_unlock(&g_mu);
}
void tidyd_fake_binder_set_missing_service(int missing) { g_missing_service = missing; }
int tidyd_fake_binder_thread_pools(void) { return g_thread_pools; }
int tidyd_fake_binder_transactions(void) { return g_transactions; }
