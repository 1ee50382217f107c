import time
t = time.process_time()
n = 5000000
i = 0
s = 0
while i < n:
    i = i + 1
    s = s + i % 7
print("run %.6f" % (time.process_time() - t)); print("result", s)
