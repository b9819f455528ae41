# SPDX-FileCopyrightText: 2026-2027 VokCpuStateInfoSmm contributors
# SPDX-License-Identifier: BSD-2-Clause-Patent
# bash completion for smm-run
# Adds each line that compgen gives as one word, so that a file name with a
# space stays one completion (an unquoted $(compgen ...) would split it).
_smm_run_add() {
  local line
  while IFS= read -r line; do
    COMPREPLY+=("$line")
  done < <(compgen "$@")
}
_smm_run() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  case $prev in
    --smbios)
      _smm_run_add -f -- "$cur"
      _smm_run_add -W "-" -- "$cur"
      return ;;
    --image)
      _smm_run_add -f -X '!*.efi' -- "$cur"
      _smm_run_add -d -- "$cur"
      return ;;
    --without)
      _smm_run_add -W "data-extract status-code smbios3 smbios2" -- "$cur"
      return ;;
    --calls)
      _smm_run_add -W "smi entry" -- "$cur"
      return ;;
    --keep)
      _smm_run_add -d -- "$cur"
      return ;;
    --ovmf)
      _smm_run_add -f -X '!*.fd' -- "$cur"
      _smm_run_add -d -- "$cur"
      return ;;
    --mm)
      _smm_run_add -W "traditional standalone" -- "$cur"
      return ;;
    --cmos|--debug-level|--fail-alloc|--jobs|--processors)
      return ;;
  esac
  if [[ $cur == @* ]]; then
    # --batch @FILE: a list of inputs, or @- for standard input.
    _smm_run_add -P @ -f -- "${cur#@}"
    _smm_run_add -W "@-" -- "$cur"
  elif [[ $cur == -* ]]; then
    _smm_run_add -W "--smbios --image --mm --cmos --debug-level --without --fail-alloc --json --firmware --calls --keep --ovmf --processors --batch --jobs -h --help --version" -- "$cur"
  else
    _smm_run_add -f -- "$cur"
  fi
}
complete -o filenames -F _smm_run smm-run
