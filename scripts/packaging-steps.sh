# Sourced by scripts/package.sh, scripts/ci-package.sh and
# scripts/cross-test.sh, which set step_prefix first: Debian packages
# installed when missing, and steps that print their time.

say() { echo "$step_prefix: $*"; }

# Installs those of the named Debian packages that are missing (needs root).
# install_seconds adds up the time of every install, for a script that
# reports it once at the end of its setup.
apt_updated=no
install_seconds=0
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    say "needs the Debian packages ${missing[*]}; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  local start=$SECONDS
  say "installing ${missing[*]}"
  if [ $apt_updated = no ]; then apt-get update -qq; apt_updated=yes; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
  say "installing took $((SECONDS - start)) s"
  install_seconds=$((install_seconds + SECONDS - start))
}

# step NAME ends the step that runs (printing its time) and starts NAME;
# step "" only ends it.
step_start=$SECONDS
step_name=""
step() {
  if [ -n "$step_name" ]; then say "'$step_name' took $((SECONDS - step_start)) s"; fi
  step_name=$1
  step_start=$SECONDS
  if [ -n "$step_name" ]; then say "---- $step_name"; fi
  return 0
}
