#!/bin/sh
# Runs a command as on a machine without the system's BLAS, LAPACK, gfortran, Eigen and C/C++
# compilers: in a private mount namespace, /dev/null is bound over each of those files and an
# empty directory over Eigen's, so the loader or a build that still reaches for one fails.
# Needs root (CAP_SYS_ADMIN); the mounts vanish with the namespace.
set -eu
if [ "${KRELM_HIDDEN_SYSTEM_LIBS-}" != 1 ]; then
  KRELM_HIDDEN_SYSTEM_LIBS=1 exec unshare --mount --propagation private "$0" "$@"
fi
hidden=$(
  { ldconfig -p | awk '/lib(openblas|blas|lapack|gfortran|quadmath)[.]so/ {print $NF}'
    for tool in cc c++ gcc g++ clang clang++; do command -v "$tool" || true; done
  } | while read -r path; do readlink -f "$path"; done | sort -u
)
for path in $hidden; do mount --bind /dev/null "$path"; done
for dir in /usr/include/eigen3 /usr/share/eigen3; do
  if [ -d "$dir" ]; then mount -t tmpfs -o size=1k none "$dir"; fi
done
echo "hidden:" $hidden /usr/include/eigen3 /usr/share/eigen3
exec "$@"
