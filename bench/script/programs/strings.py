import time
def work(n):
    line = ""
    total = 0
    found = 0
    i = 0
    while i < n:
        t = "item" + str(i) + ";"
        line = line + t[:5]
        if len(line) > 200:
            found = found + line.find("item9") + 1
            line = ""
        total = total + int(t[4:len(t) - 1])
        i = i + 1
    return str(total) + " " + str(found)
t = time.process_time()
r = work(300000)
print("run %.6f" % (time.process_time() - t)); print("result", r)
