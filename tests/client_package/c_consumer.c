/* c-consumer PIPE: decodes a reply line with the C interface and prints
   "parse: TYPE", then connects once to PIPE and prints
   "connect: STATUS: message". Exits with the connect's status. */
#include <stdio.h>

#include "client/zorvane_client.h"

int main(int argc, char** argv) {
  zorvane_client* client = NULL;
  zorvane_reply* parsed = NULL;
  zorvane_status status;
  char reply[64];
  if (argc != 2) {
    fprintf(stderr, "usage: c-consumer PIPE\n");
    return 100;
  }
  if (zorvane_reply_parse("{\"type\":\"STATUS\",\"version\":\"2.0.1\"}",
                          &parsed) != ZORVANE_OK) {
    printf("parse: %s\n", zorvane_last_error());
    return 102;
  }
  printf("parse: %s %s\n", zorvane_reply_type(parsed),
         zorvane_reply_version(parsed));
  zorvane_reply_free(parsed);
  status = zorvane_client_create(argv[1], 0, "1.0.0", &client);
  if (status != ZORVANE_OK) {
    printf("create: %s: %s\n", zorvane_status_name(status),
           zorvane_last_error());
    return 101;
  }
  status = zorvane_client_connect(client, 0);
  printf("connect: %s: %s\n", zorvane_status_name(status),
         zorvane_last_error());
  if (status == ZORVANE_OK) {
    if (zorvane_client_request(client, ZORVANE_REQUEST_PING, NULL, NULL, reply,
                               sizeof reply, NULL) == ZORVANE_OK) {
      printf("reply: %s\n", reply);
    }
  }
  zorvane_client_destroy(client);
  return (int)status;
}
