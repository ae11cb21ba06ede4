// Completion scripts for bash, zsh, fish and PowerShell. Each asks the
// program itself: `<program> __complete <words after the program name>`,
// the last word being the one under the cursor, and reads the candidates and
// the directive (see complete.cpp). The words are passed as an argument
// vector; nothing the user typed is evaluated by the shell.

#include "base/ascii.h"
#include "base/strings.h"
#include "command/command.h"

namespace tav::command {

namespace {

// @PROG@ is the program's name, @ID@ the name as a shell identifier and
// @COMPLETE@ the hidden command to call.
constexpr const char* kBash =
    R"SCRIPT(# bash completion for @PROG@                                  -*- shell-script -*-
#
# Load it into the current shell with: source <(@PROG@ completion bash)

# Removes the shell quoting of one word as typed (quotes, backslashes) into
# REPLY; nothing is expanded or run.
__@ID@_dequote() {
    local in=$1 out= c q= i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=; else out+=$c; fi
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=
            elif [[ $c == '\' && ${in:i+1:1} == [\"\\\$\`] ]]; then
                out+=${in:i+1:1}
                ((i++))
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
        elif [[ $c == '\' ]]; then
            ((i++))
            out+=${in:i:1}
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# Sets words to the words up to the cursor, joining again what bash split at
# "=" or ":" (COMP_WORDBREAKS) where no blank stood, and cur to the last one.
__@ID@_words() {
    local line=${COMP_LINE:0:COMP_POINT} pos=0 start i w n
    words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        start=$pos
        while [[ ${line:start:1} == [[:space:]] ]]; do ((start++)); done
        if ((i == COMP_CWORD)); then w=${line:start}; fi
        n=${#words[@]}
        if ((n > 0 && start == pos)) && [[ $w == [=:]* || ${words[n-1]} == *[=:] ]]; then
            words[n-1]+=$w
        else
            words+=("$w")
        fi
        pos=$((start + ${#w}))
    done
    cur=${words[${#words[@]}-1]}
}

__@ID@_complete() {
    local cur words REPLY i
    COMPREPLY=()
    __@ID@_words

    local prog args=()
    __@ID@_dequote "${words[0]}"
    prog=$REPLY
    [[ $prog == '~/'* ]] && prog=$HOME/${prog#'~/'}
    for ((i = 1; i < ${#words[@]}; i++)); do
        __@ID@_dequote "${words[i]}"
        args+=("$REPLY")
    done

    local out directive=0 line lines=()
    out=$("$prog" @COMPLETE@ "${args[@]}" 2>/dev/null)
    while IFS= read -r line; do lines+=("$line"); done <<<"$out"
    if [[ ${lines[${#lines[@]}-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'lines[${#lines[@]}-1]'
    fi

    # The value of "--flag=value" is completed after the "="; readline
    # replaces only the text after the last word-break character.
    local vcur=${args[${#args[@]}-1]} word=$cur pre=
    [[ $vcur == -*=* ]] && vcur=${vcur#*=}
    [[ $COMP_WORDBREAKS == *=* ]] && word=${word##*=}
    [[ $COMP_WORDBREAKS == *:* ]] && word=${word##*:}
    [[ $vcur == *"$word" ]] && pre=${vcur%"$word"}

    if ((directive & 1)); then
        compopt +o default 2>/dev/null
        return
    fi
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((directive & 32)) && compopt -o nosort 2>/dev/null
    ((directive & 4)) && compopt +o default 2>/dev/null

    local f ext
    if ((directive & 8)); then
        # The candidates are file extensions: such files, and directories.
        compopt -o filenames 2>/dev/null
        while IFS= read -r f; do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for ext in "${lines[@]}"; do
                if [[ -n $ext && $f == *."$ext" ]]; then
                    COMPREPLY+=("$f")
                    break
                fi
            done
        done < <(compgen -f -- "$word")
        return
    fi
    if ((directive & 16)); then
        # Directories only, inside the one named when there is one.
        compopt -o filenames 2>/dev/null
        if [[ -n ${lines[0]-} ]]; then
            while IFS= read -r f; do COMPREPLY+=("$f"); done < <(cd -- "${lines[0]}" 2>/dev/null && compgen -d -- "$word")
        else
            while IFS= read -r f; do COMPREPLY+=("$f"); done < <(compgen -d -- "$word")
        fi
        return
    fi

    local tab=$'\t' comp desc longest=0 matches=()
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        comp=${line%%"$tab"*}
        [[ $comp == "$vcur"* ]] || continue
        matches+=("$line")
        ((${#comp} > longest)) && longest=${#comp}
    done
    for line in "${matches[@]}"; do
        comp=${line%%"$tab"*}
        comp=${comp#"$pre"}
        if ((${#matches[@]} > 1)) && [[ $line == *"$tab"* ]]; then
            # Shown as a list: the name, then the description in parentheses.
            desc=${line#*"$tab"}
            printf -v comp '%-*s  (%s)' "$((longest - ${#pre}))" "$comp" "$desc"
            if [[ -n ${COLUMNS-} ]] && ((COLUMNS > 10 && ${#comp} > COLUMNS - 1)); then
                comp="${comp:0:COLUMNS-5}...)"
            fi
        fi
        COMPREPLY+=("$comp")
    done
}

complete -o default -F __@ID@_complete @PROG@
)SCRIPT";

// The zsh script unquotes words with (Q) and sends words[2,CURRENT-1] plus PREFIX, so text after
// the cursor is never sent; a final ":N" line is taken as the directive and dropped. For
// "--flag=value", compset moves "--flag=" into the fixed prefix so the candidates match the value
// alone. Bit 8 turns the candidates into a glob alternation of extensions, and bit 16 completes
// directories, inside lines[1] when one is named. Other candidates become "name:description" pairs
// for _describe, with colons in names escaped because _describe splits at the colon; bit 2 adds -S
// '' and bit 32 uses -V for an unsorted group.
constexpr const char* kZsh = R"SCRIPT(#compdef @PROG@
compdef _@ID@ @PROG@

# zsh completion for @PROG@
#
# Put it into a directory of $fpath as _@PROG@, or source it.

_@ID@() {
    local -a lines cands opts args
    local out directive=0 line comp prog
    prog=${(Q)words[1]}
    [[ $prog == '~/'* ]] && prog=$HOME/${prog#'~/'}
    # The words before the cursor's, unquoted; the cursor's up to the cursor
    # (PREFIX leaves out an opening quote).
    args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    out=$("$prog" @COMPLETE@ "${args[@]}" 2>/dev/null)
    lines=("${(@f)out}")
    if [[ ${lines[-1]} =~ '^:[0-9]+$' ]]; then
        directive=${lines[-1]#:}
        lines=("${(@)lines[1,-2]}")
    fi
    (( directive & 1 )) && return 1

    # The value of "--flag=value" is completed after the "=".
    [[ ${words[CURRENT]} == -*=* ]] && compset -P 1 '*='

    if (( directive & 8 )); then
        local -a globs
        for line in $lines; do globs+=("*.$line"); done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        if [[ -n ${lines[1]} ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi

    for line in $lines; do
        comp=${line%%$'\t'*}
        comp=${comp//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            cands+=("$comp:${line#*$'\t'}")
        else
            cands+=("$comp")
        fi
    done
    (( directive & 2 )) && opts+=(-S '')
    if (( directive & 32 )); then
        (( ${#cands} )) && _describe -V 'completions' cands "${opts[@]}" && return 0
    else
        (( ${#cands} )) && _describe 'completions' cands "${opts[@]}" && return 0
    fi
    (( directive & 4 )) && return 1
    _files
}

# Run at once when loaded from $fpath; sourcing only defines it.
if [ "$funcstack[1]" = "_@ID@" ]; then
    _@ID@ "$@"
fi
)SCRIPT";

// The fish script runs the program once per completion and keeps the output in globals, because
// both of the main rules call prepare_completions. requires_order_preservation lets exactly one of
// them apply, the -k one when bit 32 is set. The program gets the tokens before the cursor plus
// the unescaped current token. For bit 8, file names come from `complete -C` on a command with no
// rules of its own; entries ending in "/" and names with one of the listed extensions are kept.
// The "--flag=" prefix is put back on every result, because fish replaces the whole token.
constexpr const char* kFish = R"SCRIPT(# fish completion for @PROG@
#
# Load it with: @PROG@ completion fish | source

# Asks the program once per completion; the answer is kept until the last
# completion rule below has run.
function __@ID@_perform_completion_once
    if set -q __@ID@_once_result
        return 0
    end
    set -l args (commandline -opc)
    set -l last (commandline -ct)
    set -l unescaped (string unescape -- $last 2>/dev/null)
    and set last "$unescaped"
    set -l prog (string replace -r -- '^~/' "$HOME/" $args[1])
    set -g __@ID@_once_result (command $prog @COMPLETE@ $args[2..-1] "$last" 2>/dev/null)
    set -g __@ID@_once_last $last
    return 0
end

function __@ID@_clear_result
    set -e __@ID@_once_result
    set -e __@ID@_once_last
    return 1
end

function __@ID@_directive
    set -l result $__@ID@_once_result
    if test (count $result) -gt 0; and string match -qr -- '^:[0-9]+$' $result[-1]
        string sub -s 2 -- $result[-1]
    else
        echo 0
    end
end

function __@ID@_requires_order_preservation
    __@ID@_perform_completion_once
    set -l directive (__@ID@_directive)
    test (math "bitand($directive, 32)") -ne 0
end

# Sets __@ID@_comp_results; fails when fish should complete file names instead.
function __@ID@_prepare_completions
    __@ID@_perform_completion_once
    set -g __@ID@_comp_results
    set -l directive (__@ID@_directive)
    set -l comps $__@ID@_once_result
    if test (count $comps) -gt 0; and string match -qr -- '^:[0-9]+$' $comps[-1]
        set -e comps[-1]
    end
    set -l last $__@ID@_once_last
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end

    # The value of "--flag=value": the candidates come after the "=".
    set -l prefix (string match -r -- '^-[^=]*=' $last)
    set -q prefix[1]; or set prefix ''
    set -l cur $last
    if test -n "$prefix"
        set cur (string sub -s (math (string length -- $prefix) + 1) -- $last)
    end

    if test (math "bitand($directive, 8)") -ne 0
        set -l files (complete -C "__@ID@_no_such_command "(string escape -- $cur))
        for f in $files
            set -l name (string split -m 1 \t -- $f)[1]
            if string match -q -- '*/' $name
                set -a __@ID@_comp_results $prefix$name
                continue
            end
            for ext in $comps
                if test -n "$ext"; and string match -q -- "*.$ext" $name
                    set -a __@ID@_comp_results $prefix$name
                    break
                end
            end
        end
        return 0
    end
    if test (math "bitand($directive, 16)") -ne 0
        for d in (__fish_complete_directories $cur)
            set -a __@ID@_comp_results $prefix$d
        end
        return 0
    end

    for c in $comps
        test -n "$c"; and set -a __@ID@_comp_results $prefix$c
    end
    set -l count_matching 0
    set -l only
    for c in $__@ID@_comp_results
        if string match -q -- "$last*" $c
            set count_matching (math $count_matching + 1)
            set only $c
        end
    end
    if test (math "bitand($directive, 2)") -ne 0; and test $count_matching -eq 1
        # fish adds a space after a single candidate unless it ends in one of
        # @=/:., ; a second, longer candidate keeps it from doing so.
        set -l name (string split -m 1 \t -- $only)[1]
        if not string match -qr -- '[@=/:.,]$' $name
            set -g __@ID@_comp_results $name $name.
        end
    end
    if test (count $__@ID@_comp_results) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        return 1
    end
    return 0
end

complete -c @PROG@ -e
# The rules run in the reverse order of their definition: this one last.
complete -c @PROG@ -n '__@ID@_clear_result'
complete -c @PROG@ -n 'not __@ID@_requires_order_preservation; and __@ID@_prepare_completions' -f -a '$__@ID@_comp_results'
complete -k -c @PROG@ -n '__@ID@_requires_order_preservation; and __@ID@_prepare_completions' -f -a '$__@ID@_comp_results'
)SCRIPT";

// The PowerShell completer passes string constants by value and other elements as their raw text,
// then puts WordToComplete in place of the last word, or adds an empty word when the cursor
// follows a blank. Candidates are kept only when they start with the part after any "--flag=", and
// they are returned with that prefix. A trailing space is added unless bit 2 is set; text with
// shell-special characters is wrapped in single quotes, with inner single quotes doubled. Results
// are sorted by ListItemText unless bit 32 asks to keep the order.
constexpr const char* kPowerShell = R"SCRIPT(# powershell completion for @PROG@
#
# Load it with: @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, as values; the program is the first.
    $Words = @()
    foreach ($Element in $CommandAst.CommandElements) {
        if ($Element.Extent.StartOffset -ge $CursorPosition) { break }
        if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Words += $Element.Value
        } else {
            $Words += $Element.Extent.Text
        }
    }
    $Program = $Words[0]
    $Arguments = @()
    if ($Words.Count -gt 1) { $Arguments = @($Words[1..($Words.Count - 1)]) }
    # The word under the cursor; an empty one when a blank precedes the cursor.
    if ($WordToComplete -eq '') {
        $Arguments += ''
    } elseif ($Arguments.Count -gt 0) {
        $Arguments[-1] = $WordToComplete
    }
    # Before PowerShell 7.3 an empty argument does not reach the program.
    if ($PSVersionTable.PSVersion -lt [version]'7.3' -and $Arguments.Count -gt 0 -and $Arguments[-1] -eq '') {
        $Arguments[-1] = '""'
    }

    $Out = @(& $Program @COMPLETE@ @Arguments 2>$null)
    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:([0-9]+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    if ($Directive -band 1) { return }

    $Prefix = ''
    $Current = $WordToComplete
    if ($WordToComplete -match '^(-[^=]*=)(.*)$') {
        $Prefix = $Matches[1]
        $Current = $Matches[2]
    }

    if (($Directive -band 8) -or ($Directive -band 16)) {
        # File extensions or directories: leave it to PowerShell's own path completion.
        return
    }

    $Results = @()
    foreach ($Line in $Out) {
        if ($Line -eq '') { continue }
        $Name, $Description = $Line -split "`t", 2
        if (-not $Name.StartsWith($Current)) { continue }
        if (-not $Description) { $Description = ' ' }
        $Text = $Prefix + $Name
        if (-not ($Directive -band 2)) { $Text += ' ' }
        if ($Text -match '[\s''"`$(){};|&<>@#]') {
            $Text = "'" + ($Text.TrimEnd() -replace "'", "''") + "'"
            if (-not ($Directive -band 2)) { $Text += ' ' }
        }
        $Results += [System.Management.Automation.CompletionResult]::new($Text, $Name, 'ParameterValue', $Description)
    }
    if ($Results.Count -eq 0 -and ($Directive -band 4)) {
        # No file names either: an empty answer keeps PowerShell from completing paths.
        ''
        return
    }
    if (-not ($Directive -band 32)) {
        $Results = $Results | Sort-Object -Property ListItemText
    }
    $Results
}
)SCRIPT";

// Each character that is not a letter or digit is replaced one for one with "_", so "my-tool"
// gives "my_tool", fit for naming shell functions.
std::string Identifier(const std::string& name) {
  std::string id;
  for (char c : name) id.push_back(base::IsAlnum(c) ? c : '_');
  return id;
}

// Fills the placeholders of one script. includeDesc picks which hidden command the script calls
// (__complete or __completeNoDesc), so a script without descriptions asks a command that leaves
// them out.
base::Error Write(base::Writer& out, Command& cmd, const char* script, bool includeDesc) {
  // The root's name is used, so a script generated from any command in the tree completes the same
  // program.
  std::string prog = cmd.Root().Name();
  std::string text = base::ReplaceAll(script, "@COMPLETE@", includeDesc ? "__complete" : "__completeNoDesc");
  text = base::ReplaceAll(text, "@ID@", Identifier(prog));
  text = base::ReplaceAll(text, "@PROG@", prog);
  // The writer's result is returned as is; nothing else is written.
  return out.Write(text);
}

}  // namespace

// The bash script is registered with `complete -o default`, so bash completes file names by
// default; bits 1 and 4 turn that off with compopt. It first rejoins words that bash split at "="
// or ":" where no blank stood, and removes each word's quoting without expanding anything. For
// "--flag=value" it strips from each candidate the part that readline will not replace.
base::Error Command::GenBashCompletion(base::Writer& out, bool includeDesc) {
  return Write(out, *this, kBash, includeDesc);
}

// The zsh script works both when autoloaded from $fpath and when sourced.
base::Error Command::GenZshCompletion(base::Writer& out, bool includeDesc) {
  return Write(out, *this, kZsh, includeDesc);
}

// The fish script clears any earlier rules for the program before it adds its own.
base::Error Command::GenFishCompletion(base::Writer& out, bool includeDesc) {
  return Write(out, *this, kFish, includeDesc);
}

// The PowerShell script registers a native argument completer for the program's name.
base::Error Command::GenPowerShellCompletion(base::Writer& out, bool includeDesc) {
  return Write(out, *this, kPowerShell, includeDesc);
}

}  // namespace tav::command
