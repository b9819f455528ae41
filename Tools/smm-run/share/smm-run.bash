# bash completion for smm-run
_smm_run() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --smbios)
      COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "-" -- "$cur"))
      return ;;
    --image)
      COMPREPLY=($(compgen -f -X '!*.efi' -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    --without)
      COMPREPLY=($(compgen -W "data-extract status-code smbios3 smbios2" -- "$cur"))
      return ;;
    --calls)
      COMPREPLY=($(compgen -W "smi entry" -- "$cur"))
      return ;;
    --keep)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --ovmf)
      COMPREPLY=($(compgen -f -X '!*.fd' -- "$cur") $(compgen -d -- "$cur"))
      return ;;
    --mm)
      COMPREPLY=($(compgen -W "traditional standalone" -- "$cur"))
      return ;;
    --cmos|--debug-level|--fail-alloc|--jobs|--processors)
      return ;;
  esac
  if [[ $cur == @* ]]; then
    # --batch @FILE: a list of inputs, or @- for standard input.
    COMPREPLY=($(compgen -P @ -f -- "${cur#@}") $(compgen -W "@-" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--smbios --image --mm --cmos --debug-level --without --fail-alloc --json --firmware --calls --keep --ovmf --processors --batch --jobs -h --help --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _smm_run smm-run
