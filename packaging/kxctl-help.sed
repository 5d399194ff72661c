# kxctl --help-all as help2man reads it (packaging/manpage.sh): the commands a section of their own, each command
# a sub-section ("kxctl backup"), its argument and option lists paragraphs of their own.
s/^Команды:$/*Commands*/
s/^\([a-z][a-z-]*\)$/kxctl \1:/
s/^  Аргументы:$/\n  Аргументы:/
s/^  Ключи:$/\n  Ключи:/
