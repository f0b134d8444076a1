/*
 * The logistic family's line file ("fort.30").  The library opens it in the
 * working directory with the first line its E-step writes and keeps that
 * descriptor for the life of the process.  The package takes it over once:
 * the first line is written while the working directory is a private folder
 * of its own, the descriptor is found in /proc/self/fd, and from then on it
 * is pointed with dup2 at the file a fit asks for, or at /dev/null.  The
 * user's working directory never receives the file.
 */
#define _GNU_SOURCE
#include <R.h>
#include <Rinternals.h>
#include <dirent.h>
#include <fcntl.h>
#include <korvex.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvex_r.h"

static int channel_fd = -1;

/* The target of descriptor FD into BUF ("" when it has none). */
static void fd_target(int fd, char *buf, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
}

/* The one open descriptor whose target is TARGET (a full path) or, with
 * TARGET NULL, whose target's last component is "fort.30"; -1 when there is
 * none or more than one. */
static int find_channel(const char *target) {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1, count = 0;
  char buf[PATH_MAX];
  for (struct dirent *e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = atoi(e->d_name);
    if (fd == dirfd(dir)) continue;
    fd_target(fd, buf, sizeof buf);
    const char *slash = strrchr(buf, '/');
    const int match =
        target ? strcmp(buf, target) == 0 : slash != NULL && strcmp(slash + 1, "fort.30") == 0;
    if (match) {
      found = fd;
      ++count;
    }
  }
  closedir(dir);
  return count == 1 ? found : -1;
}

static int point_at(const char *path, int append) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return 0;
  const int ok = dup2(fd, channel_fd) >= 0;
  close(fd);
  return ok;
}

/* Takes the channel over, with FOLDER (an empty private folder) as the
 * working directory of its first line.  TRUE when the package holds it. */
SEXP kx_lines_channel(SEXP folder) {
  if (channel_fd >= 0) return Rf_ScalarLogical(TRUE);
  const char *dir = Rf_translateChar(STRING_ELT(folder, 0));
  char here[PATH_MAX], real[PATH_MAX], target[PATH_MAX + 16];
  if (!getcwd(here, sizeof here)) return Rf_ScalarLogical(FALSE);
  if (chdir(dir) != 0) return Rf_ScalarLogical(FALSE);
  /* One individual and no experts: the E-step writes its one line and reads
   * no array. */
  const int32_t one = 1, zero = 0;
  double scratch = 0.0;
  elogreg_(&one, &zero, &zero, &zero, &scratch, &zero, &scratch, &scratch, &scratch, &scratch,
           &zero, &scratch, &scratch, &scratch);
  const int back = chdir(here);
  /* The descriptor's target is the folder's real path. */
  if (!realpath(dir, real)) {
    strncpy(real, dir, sizeof real - 1);
    real[sizeof real - 1] = '\0';
  }
  snprintf(target, sizeof target, "%s/fort.30", real);
  channel_fd = find_channel(target);
  /* Opened before, in another folder: taken only when there is no doubt. */
  if (channel_fd < 0) channel_fd = find_channel(NULL);
  unlink(target);
  if (channel_fd >= 0 && !point_at("/dev/null", 0)) channel_fd = -1;
  if (back != 0) Rf_error("korvex: could not return to the working directory %s", here);
  return Rf_ScalarLogical(channel_fd >= 0);
}

/* Points the channel at PATH (replacing it unless APPEND), or at /dev/null
 * when PATH is NULL.  TRUE when done. */
SEXP kx_point_lines(SEXP path, SEXP append) {
  if (channel_fd < 0) return Rf_ScalarLogical(FALSE);
  const char *p = path == R_NilValue ? "/dev/null" : Rf_translateChar(STRING_ELT(path, 0));
  return Rf_ScalarLogical(point_at(p, Rf_asLogical(append) == TRUE));
}
