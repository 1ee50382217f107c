import time
def fib(n):
    if n < 2:
        return n
    else:
        return fib(n - 1) + fib(n - 2)
t = time.process_time()
r = fib(30)
print("run %.6f" % (time.process_time() - t)); print("result", r)
