echo "in include"
exit
echo "after exit in include"
